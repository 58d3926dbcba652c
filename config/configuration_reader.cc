/*
 * Walks a parsed configuration document and turns its inputs into set, delete and skip calls on a
 * visitor, storing nothing itself. An update must first pass a test on its root element; a
 * configuration file goes straight to the sections. Soft triggers are visited before time
 * triggers, and a faulty input is reported without stopping the walk.
 */
#include "config/configuration_reader.h"

#include <tinyxml.h>

#include "config/document_reading.h"

namespace brackenfold {

namespace {

// Only a readable value of exactly 1 deletes; an input with Delete 0 or 2 is treated as a setting.
bool IsDeletion(const TiXmlElement& input) {
    int32_t value = 0;
    return QueryInt(input, "Delete", &value) && value == 1;
}

// Reports a skipped element to the visitor.
struct SkipTo {
    ConfigurationVisitor* visitor;
    void operator()(const TiXmlElement* element, const char* reason) const {
        visitor->Skip(element, reason);
    }
};

}  // namespace

bool ReadConfiguration(const TiXmlDocument& document, bool fromFile,
                       ConfigurationVisitor* visitor) {
    const TiXmlElement* root = document.RootElement();
    if (root == nullptr) {
        visitor->Skip(nullptr, "the document has no element");
        return false;
    }
    // This comes before any section is visited, so a refused update changes nothing. A negative
    // Delta passes.
    if (!fromFile) {
        int32_t delta = 0;
        if (!QueryInt(*root, "Delta", &delta) || delta == 0) {
            visitor->Skip(root, "an update needs an integer \"Delta\" other than 0");
            return false;
        }
    }

    // Each result is kept in its own variable: joining the two calls with || would skip the time
    // triggers whenever the first returned true.
    const bool soft = ForEachModuleInput(
        *root, "SoftTriggers",
        [visitor](const TiXmlElement& input, uint32_t number) {
            // The text belongs to the document, so a visitor that keeps the name longer must copy
            // it.
            const char* name = input.Attribute("Name");
            // Deletion is tested first, so it needs no name and wins over one that is given.
            if (IsDeletion(input)) {
                visitor->DeleteSoft(number);
            } else if (name != nullptr) {
                visitor->SetSoft(number, name);
            } else {
                visitor->Skip(&input, "no \"Name\"");
            }
        },
        SkipTo{visitor});
    const bool time = ForEachModuleInput(
        *root, "TimeTriggers",
        [visitor](const TiXmlElement& input, uint32_t number) {
            if (IsDeletion(input)) {
                visitor->DeleteTime(number);
                return;
            }
            const char* name = input.Attribute("Name");
            int32_t start = 0, end = 0, days = 0;
            // The chain stops at the first fault: an input lacking both Start and Days is reported
            // for Start alone. The ranges of the three numbers are not checked here.
            if (name == nullptr) {
                visitor->Skip(&input, "no \"Name\"");
            } else if (!QueryInt(input, "Start", &start)) {
                visitor->Skip(&input, "no integer \"Start\"");
            } else if (!QueryInt(input, "End", &end)) {
                visitor->Skip(&input, "no integer \"End\"");
            } else if (!QueryInt(input, "Days", &days)) {
                visitor->Skip(&input, "no integer \"Days\"");
            } else {
                visitor->SetTime(number, name, start, end, days);
            }
        },
        SkipTo{visitor});
    return soft || time;
}

}  // namespace brackenfold
