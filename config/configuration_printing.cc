#include "config/configuration_printing.h"

#include <string.h>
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
    const size_t indentation = 4 * static_cast<size_t>(depth);
    fileBytes_ += indentation + text.size() + 1;
    if (file_ == nullptr) return;
    file_->append(indentation, ' ');
    *file_ += text;
    *file_ += '\n';
}

void CompactConfiguration(std::string* text) {
    const size_t size = text->size();
    char* const bytes = &(*text)[0];
    size_t out = 0;
    for (size_t in = 0; in < size;) {
        while (in < size && bytes[in] == ' ') ++in;
        const char* const lineEnd = static_cast<const char*>(memchr(bytes + in, '\n', size - in));
        const size_t end = lineEnd != nullptr ? static_cast<size_t>(lineEnd - bytes) : size;
        memmove(bytes + out, bytes + in, end - in);
        out += end - in;
        in = end + 1;
    }
    text->resize(out);
}

}  // namespace brackenfold
