#include "config/payload_guard.h"

#include <string.h>

namespace brackenfold {

namespace {

// Skips to just past terminator; returns null when the text ends first.
const char* SkipPast(const char* p, const char* terminator) {
    const char* found = strstr(p, terminator);
    return found != nullptr ? found + strlen(terminator) : nullptr;
}

}  // namespace

bool CheckPayloadShape(const char* text, std::string* description) {
    // Exceeding a limit takes more '<' or '=' characters than a shorter text
    // holds, so the everyday small document skips the scan.
    constexpr size_t ShortestRefusable =
        (MaxDocumentDepth < MaxAttributesPerElement ? MaxDocumentDepth : MaxAttributesPerElement) +
        1;
    if (strnlen(text, ShortestRefusable) < ShortestRefusable) return true;

    int depth = 0;
    const char* p = text;
    while ((p = strchr(p, '<')) != nullptr) {
        ++p;
        if (strncmp(p, "!--", 3) == 0) {
            p = SkipPast(p + 3, "-->");
        } else if (strncmp(p, "![CDATA[", 8) == 0) {
            p = SkipPast(p + 8, "]]>");
        } else if (*p == '?' || *p == '!') {
            p = SkipPast(p, ">");
        } else if (*p == '/') {
            if (depth > 0) --depth;
            p = SkipPast(p, ">");
        } else {
            // An element's start tag: count its attributes, honour quoted values.
            int attributes = 0;
            bool selfClosing = false;
            char quote = 0;
            for (; *p != '\0'; ++p) {
                if (quote != 0) {
                    if (*p == quote) quote = 0;
                } else if (*p == '"' || *p == '\'') {
                    quote = *p;
                } else if (*p == '=') {
                    ++attributes;
                } else if (*p == '>') {
                    selfClosing = p[-1] == '/';
                    ++p;
                    break;
                }
            }
            if (attributes > MaxAttributesPerElement) {
                *description = "Error document refused: more than " +
                               std::to_string(MaxAttributesPerElement) +
                               " attributes on one element.";
                return false;
            }
            if (!selfClosing && ++depth > MaxDocumentDepth) {
                *description = "Error document refused: elements nested deeper than " +
                               std::to_string(MaxDocumentDepth) + " levels.";
                return false;
            }
            if (*p == '\0') break;
        }
        if (p == nullptr) break;
    }
    return true;
}

}  // namespace brackenfold
