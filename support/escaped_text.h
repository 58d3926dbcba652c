// Text as a message or a terminal quotes it. Header-only, so that programs
// that link no module code (the stand-in host) share it with the check.
#ifndef BRACKENFOLD_SUPPORT_ESCAPED_TEXT_H
#define BRACKENFOLD_SUPPORT_ESCAPED_TEXT_H

#include <stdio.h>

#include <string>

namespace brackenfold {

// text with backslash, double quote and control characters escaped (\n, \r,
// \t, \xNN), so that a name or value quoted in a message stays on its line
// and between its quotes.
inline std::string EscapeText(const std::string& text) {
    std::string out;
    for (char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace brackenfold

#endif
