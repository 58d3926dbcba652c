/*
 * Writes XML lines piece by piece into a string, or merely adds up their length, and can
 * afterwards strip the layout from the finished text. The printer's calls are the same in both
 * modes, so one sequence of them can first size the text and then write it. A line is opened with
 * its depth, filled with markup and attributes, and closed; nothing checks that order. The
 * compaction works on the plain text and needs no printer.
 */
#include "config/configuration_printing.h"

#include <string.h>
#include <tinyxml.h>

#include <charconv>

namespace brackenfold {

namespace {

// The length of what TiXmlBase::EncodeString makes of text: the five
// characters that XML reserves as their entities, every other control
// character as "&#xNN;".
size_t EncodedLength(const std::string& text) {
    // For example, a<b counts 1 + 4 + 1 = 6.
    size_t length = 0;
    for (const char c : text) {
        switch (c) {
            case '&':
                length += 5;  // &amp;
                break;
            case '<':
            case '>':
                length += 4;  // &lt; &gt;
                break;
            case '"':
            case '\'':
                length += 6;  // &quot; &apos;
                break;
            default:
                // Without the cast, bytes from 0x80 up would be negative where char is signed and
                // count as six instead of one.
                length += static_cast<unsigned char>(c) < 32 ? 6 : 1;
                break;
        }
    }
    return length;
}

}  // namespace

void ConfigurationPrinter::BeginLine(int depth) {
    const size_t indentation = 4 * static_cast<size_t>(depth);
    bytes_ += indentation;
    if (file_ != nullptr) file_->append(indentation, ' ');
}

void ConfigurationPrinter::Text(const char* text) {
    const size_t length = strlen(text);
    bytes_ += length;
    if (file_ != nullptr) file_->append(text, length);
}

void ConfigurationPrinter::IntAttribute(const char* name, int32_t value) {
    // Names and digits need no encoding; to_chars writes what "%d" would.
    char digits[16];
    // The longest value, -2147483648, takes 11 characters, so the conversion cannot run out of
    // room and its error code needs no test.
    const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, value);
    const size_t nameLength = strlen(name);
    const size_t digitCount = static_cast<size_t>(written.ptr - digits);
    // The 4 is the space, the equals sign and two quotes: Days with -15 adds 4 + 3 + 4 = 11.
    bytes_ += nameLength + digitCount + 4;
    if (file_ == nullptr) return;
    *file_ += ' ';
    file_->append(name, nameLength);
    *file_ += "=\"";
    file_->append(digits, digitCount);
    *file_ += '"';
}

void ConfigurationPrinter::TextAttribute(const char* name, const std::string& value) {
    const size_t nameLength = strlen(name);
    if (file_ == nullptr) {
        bytes_ += nameLength + EncodedLength(value) + 4;
        return;
    }
    const size_t before = file_->size();
    const char quote = value.find('"') == std::string::npos ? '"' : '\'';
    *file_ += ' ';
    file_->append(name, nameLength);
    *file_ += '=';
    *file_ += quote;
    TiXmlBase::EncodeString(value, file_);
    *file_ += quote;
    // The growth of the string is what the encoder really wrote, so nothing is measured twice.
    bytes_ += file_->size() - before;
}

void ConfigurationPrinter::EndLine() {
    bytes_ += 1;
    if (file_ != nullptr) *file_ += '\n';
}

void CompactConfiguration(std::string* text) {
    const size_t size = text->size();
    char* const bytes = &(*text)[0];
    size_t out = 0;
    // The write position never passes the read position, so unread bytes survive, but source and
    // target may overlap, hence memmove. An indented "    <a>" with its line end is 8 bytes: 3
    // bytes move from offset 4 to 0 and reading resumes at 8. A last line without a line end runs
    // to size.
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
