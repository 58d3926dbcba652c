#include "config/configuration_printing.h"

#include <tinyxml.h>

#include <charconv>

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
    // Names and digits need no encoding; to_chars writes what "%d" would.
    char digits[16];
    const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, value);
    *out += ' ';
    *out += name;
    *out += "=\"";
    out->append(digits, written.ptr);
    *out += '"';
}

void ConfigurationPrinter::Line(int depth, const std::string& text) {
    file_->append(4 * static_cast<size_t>(depth), ' ');
    *file_ += text;
    *file_ += '\n';
    if (report_ != nullptr) *report_ += text;
}

}  // namespace brackenfold
