#include "tools/check_format.h"

#include <stdio.h>

#include "config/passed_over_parts.h"
#include "support/utf8.h"
#include "support/wide_time.h"

namespace brackenfold_check {

namespace {

std::string Hex(const char* format, unsigned value) {
    char text[16];
    snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

std::string EscapeText(const std::string& text) { return brackenfold::EscapeText(text); }

std::string Quoted(const std::string& text) { return "\"" + EscapeText(text) + "\""; }

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            out += Hex("\\u%04X", byte);
        } else if (byte >= 0x80) {
            const size_t length = brackenfold::Utf8SequenceLength(text, i);
            if (length == 0) {
                out += Hex("\\u%04X", byte);
                ++i;
            } else {
                out.append(text, i, length);
                i += length;
            }
            continue;
        } else {
            out += static_cast<char>(byte);
        }
        ++i;
    }
    return out + "\"";
}

std::string FormatLocal(int64_t t) {
    struct tm local;
    if (!brackenfold::LocalTimeAt(t, &local)) return "beyond 2038-01-19 03:14:07 UTC";
    char text[64];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z (%z)", &local);
    return text;
}

std::string FormatIso(int64_t t) {
    struct tm local;
    if (!brackenfold::LocalTimeAt(t, &local)) return "beyond 2038-01-19T03:14:07Z";
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    const long minutes = local.tm_gmtoff / 60;
    const long magnitude = minutes < 0 ? -minutes : minutes;
    char offset[48];
    snprintf(offset, sizeof offset, "%c%02ld:%02ld", minutes < 0 ? '-' : '+', magnitude / 60,
             magnitude % 60);
    return std::string(stamp) + offset;
}

std::string ClockText(int32_t second) {
    char text[16];
    snprintf(text, sizeof text, "%02d:%02d:%02d", second / 3600, second / 60 % 60, second % 60);
    return text;
}

}  // namespace brackenfold_check
