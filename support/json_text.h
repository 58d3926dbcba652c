// Text as the body of a JSON string. Header-only, so that the stand-in host,
// which links no module code, shares it with the check.
#ifndef BRACKENFOLD_SUPPORT_JSON_TEXT_H
#define BRACKENFOLD_SUPPORT_JSON_TEXT_H

#include <stdio.h>

#include <string>

#include "support/utf8.h"

namespace brackenfold {

// \u00XX for one byte.
inline void AppendJsonByte(std::string* out, unsigned char byte) {
    char escape[8];
    snprintf(escape, sizeof escape, "\\u%04X", byte);
    *out += escape;
}

// text escaped for the inside of a JSON string (no quotes around it):
// quote, backslash and control characters escaped, and bytes that are not
// well-formed UTF-8 written as \u00XX (read as Latin-1), so that the result
// is always valid JSON.
inline std::string JsonEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size();) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        switch (byte) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    AppendJsonByte(&out, byte);
                } else if (byte >= 0x80) {
                    const size_t length = Utf8SequenceLength(text, i);
                    if (length == 0) {
                        AppendJsonByte(&out, byte);
                        ++i;
                    } else {
                        out.append(text, i, length);
                        i += length;
                    }
                    continue;
                } else {
                    out += static_cast<char>(byte);
                }
        }
        ++i;
    }
    return out;
}

}  // namespace brackenfold

#endif
