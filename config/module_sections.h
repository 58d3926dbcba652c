// Finding the module's sections and their "Input" elements in a document:
// the reading rules shared by alarm documents, configuration documents and
// the operator's check.
#ifndef BRACKENFOLD_CONFIG_MODULE_SECTIONS_H
#define BRACKENFOLD_CONFIG_MODULE_SECTIONS_H

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <tinyxml.h>

#include "support/module_constants.h"
#include "triggers/trigger_tables.h"

namespace brackenfold {

// True when the attribute is an integer by TinyXML's rule (an optionally
// signed decimal number after optional white space); *value is then set to
// what TiXmlElement::QueryIntAttribute would read. That call's sscanf("%d")
// converts with strtol and stores the long into an int; strtol alone gives
// the same value, out-of-range numbers included (saturated where long has
// 32 bits, their low 32 bits where it has 64), without sscanf's set-up and
// its pass over the whole text.
inline bool QueryInt(const TiXmlElement& element, const char* name, int32_t* value) {
    const char* text = element.Attribute(name);
    if (text == nullptr) return false;
    const int savedErrno = errno;
    char* end = nullptr;
    const long read = strtol(text, &end, 10);
    errno = savedErrno;
    if (end == text) return false;
    *value = static_cast<int32_t>(read);
    return true;
}

// True when the section's "ID" is an integer equal to ModuleId.
inline bool IsModuleSection(const TiXmlElement& section) {
    int32_t id = 0;
    return QueryInt(section, "ID", &id) && id == ModuleId;
}

// Calls handle(input, number) for each "Input" with an integer "Number" of
// every section of root named sectionName that is addressed to the module, in
// document order, and skip(element, reason) for each section or "Input" that
// is passed over. True when such a section held at least one "Input". Both
// run with whatever lock the caller holds.
template <typename Handle, typename Skip>
bool ForEachModuleInput(const TiXmlElement& root, const char* sectionName, Handle handle,
                        Skip skip) {
    bool sawInput = false;
    for (const TiXmlElement* section = root.FirstChildElement(sectionName); section != nullptr;
         section = section->NextSiblingElement(sectionName)) {
        if (!IsModuleSection(*section)) {
            skip(section, section->Attribute("ID") == nullptr ? "section without an \"ID\""
                                                              : "section for another \"ID\"");
            continue;
        }
        const TiXmlElement* input = section->FirstChildElement("Input");
        if (input == nullptr) skip(section, "section without \"Input\"");
        for (; input != nullptr; input = input->NextSiblingElement("Input")) {
            sawInput = true;
            int32_t value = 0;
            if (QueryInt(*input, "Number", &value)) {
                handle(*input, KeyFromDocumentNumber(value));
            } else {
                skip(input, "no integer \"Number\"");
            }
        }
    }
    return sawInput;
}

}  // namespace brackenfold

#endif
