#include "config/configuration_rules.h"

#include <tinyxml.h>

#include <string>

#include "config/module_sections.h"

namespace brackenfold {

namespace {

// QueryInt that tells the visitor what it read.
bool ReadInt(ConfigurationVisitor* visitor, const TiXmlElement& element, const char* name,
             int32_t* value) {
    if (!QueryInt(element, name, value)) return false;
    visitor->ReadInteger(element, name, *value);
    return true;
}

bool IsDeletion(ConfigurationVisitor* visitor, const TiXmlElement& input) {
    int32_t value = 0;
    return ReadInt(visitor, input, "Delete", &value) && value == 1;
}

// Length of the well-formed UTF-8 sequence at p, or 0 when there is none.
size_t Utf8SequenceLength(const unsigned char* p) {
    size_t length;
    if (p[0] < 0x80) return 1;
    if (p[0] >= 0xC2 && p[0] <= 0xDF) {
        length = 2;
    } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
        length = 3;
    } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
        length = 4;
    } else {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
    }
    return length;
}

// The name as UTF-8. Every document the module writes declares no encoding,
// which reads back as UTF-8; a byte that does not start a well-formed
// sequence (a name sent in a legacy 8-bit encoding) would swallow the bytes
// after it when the file is read again and the name, or the whole file,
// would be lost. Such a byte is taken as Latin-1 and encoded as UTF-8.
std::string NameAsUtf8(const char* name) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(name);
    std::string result;
    while (*p != 0) {
        const size_t length = Utf8SequenceLength(p);
        if (length != 0) {
            result.append(reinterpret_cast<const char*>(p), length);
            p += length;
        } else {
            result += static_cast<char>(0xC0 | (*p >> 6));
            result += static_cast<char>(0x80 | (*p & 0x3F));
            ++p;
        }
    }
    return result;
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
    if (!fromFile) {
        int32_t delta = 0;
        if (!ReadInt(visitor, *root, "Delta", &delta) || delta == 0) {
            visitor->Skip(root, "an update needs an integer \"Delta\" other than 0");
            return false;
        }
    }

    const bool soft = ForEachModuleInput(
        *root, "SoftTriggers",
        [visitor](const TiXmlElement& input, uint32_t number) {
            visitor->ReadInteger(input, "Number", DocumentNumberFromKey(number));
            const char* name = input.Attribute("Name");
            if (IsDeletion(visitor, input)) {
                visitor->DeleteSoft(number);
            } else if (name != nullptr) {
                visitor->SetSoft(number, NameAsUtf8(name).c_str());
            } else {
                visitor->Skip(&input, "no \"Name\"");
            }
        },
        SkipTo{visitor});
    const bool time = ForEachModuleInput(
        *root, "TimeTriggers",
        [visitor](const TiXmlElement& input, uint32_t number) {
            visitor->ReadInteger(input, "Number", DocumentNumberFromKey(number));
            if (IsDeletion(visitor, input)) {
                visitor->DeleteTime(number);
                return;
            }
            const char* name = input.Attribute("Name");
            int32_t start = 0, end = 0, days = 0;
            if (name == nullptr) {
                visitor->Skip(&input, "no \"Name\"");
            } else if (!ReadInt(visitor, input, "Start", &start)) {
                visitor->Skip(&input, "no integer \"Start\"");
            } else if (!ReadInt(visitor, input, "End", &end)) {
                visitor->Skip(&input, "no integer \"End\"");
            } else if (!ReadInt(visitor, input, "Days", &days)) {
                visitor->Skip(&input, "no integer \"Days\"");
            } else {
                visitor->SetTime(number, NameAsUtf8(name).c_str(), start, end, days);
            }
        },
        SkipTo{visitor});
    return soft || time;
}

}  // namespace brackenfold
