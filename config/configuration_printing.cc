#include "config/configuration_printing.h"

#include <stdio.h>
#include <tinyxml.h>

namespace brackenfold {

void AppendTextAttribute(const char* name, const std::string& value, std::string* out) {
    std::string encodedName, encodedValue;
    TiXmlBase::EncodeString(name, &encodedName);
    TiXmlBase::EncodeString(value, &encodedValue);
    const char quote = value.find('"') == std::string::npos ? '"' : '\'';
    *out += ' ';
    *out += encodedName;
    *out += '=';
    *out += quote;
    *out += encodedValue;
    *out += quote;
}

void AppendIntAttribute(const char* name, int32_t value, std::string* out) {
    // Names and digits need no encoding.
    char digits[16];
    snprintf(digits, sizeof digits, "%d", static_cast<int>(value));
    *out += ' ';
    *out += name;
    *out += "=\"";
    *out += digits;
    *out += '"';
}

void ConfigurationPrinter::Line(int depth, const std::string& text) {
    file_->append(4 * static_cast<size_t>(depth), ' ');
    *file_ += text;
    *file_ += '\n';
    if (report_ != nullptr) *report_ += text;
}

}  // namespace brackenfold
