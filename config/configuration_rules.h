// The reading rules of the configuration document, separate from what is
// done with what is read: the module applies it to its tables, the
// operator's check prints it.
#ifndef BRACKENFOLD_CONFIG_CONFIGURATION_RULES_H
#define BRACKENFOLD_CONFIG_CONFIGURATION_RULES_H

#include <stdint.h>

class TiXmlDocument;
class TiXmlElement;

namespace brackenfold {

// Receives every change that a document makes, in the order in which the
// changes take effect (all soft sections before any time section, inputs in
// document order), and every part of it that the rules pass over.
class ConfigurationVisitor {
  public:
    virtual ~ConfigurationVisitor() = default;
    virtual void DeleteSoft(uint32_t number) = 0;
    // name is never null; it may be empty. It is always UTF-8: bytes that do
    // not form UTF-8 are read as Latin-1.
    virtual void SetSoft(uint32_t number, const char* name) = 0;
    virtual void DeleteTime(uint32_t number) = 0;
    virtual void SetTime(uint32_t number, const char* name, int32_t start, int32_t end,
                         int32_t days) = 0;
    // element (null for the document itself) is skipped or changes nothing,
    // for the reason given as a short text.
    virtual void Skip(const TiXmlElement* element, const char* reason) {
        (void)element;
        (void)reason;
    }
    // The reader took the integer attribute `name` of element as value: every
    // "Delta", "Number", "Delete", "Start", "End" and "Days" that it reads
    // with QueryIntAttribute successfully, at the moment it reads it. Lets a
    // caller compare the attribute's text with the value the module uses.
    virtual void ReadInteger(const TiXmlElement& element, const char* name, int32_t value) {
        (void)element;
        (void)name;
        (void)value;
    }
};

// Reads document with the module's rules. fromFile skips the "Delta" test of
// updates. Returns true when at least one section addressed to the module
// held at least one "Input". The document is only read.
bool ReadConfiguration(const TiXmlDocument& document, bool fromFile, ConfigurationVisitor* visitor);

}  // namespace brackenfold

#endif
