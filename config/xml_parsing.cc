#include "config/xml_parsing.h"

#include <tinyxml.h>

#include <algorithm>

namespace brackenfold {

namespace {

constexpr size_t ParsePadding = 4;

// *end, when given, is where the parser stopped.
bool ParsePadded(const std::string& padded, TiXmlDocument* document, std::string* error,
                 const char** end = nullptr) {
    const char* stop = document->Parse(padded.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    if (end != nullptr) *end = stop;
    if (!document->Error()) return true;
    *error = document->ErrorDesc();
    return false;
}

}  // namespace

bool ParsePayload(const char* text, size_t length, TiXmlDocument* document, std::string* error) {
    std::string padded;
    padded.reserve(length + ParsePadding);
    padded.assign(text, length);
    padded.append(ParsePadding, '\0');
    return ParsePadded(padded, document, error);
}

bool ParseFileBytes(const std::string& bytes, TiXmlDocument* document, std::string* error,
                    UnreadTail* tail) {
    std::string padded;
    padded.reserve(bytes.size() + ParsePadding);
    // Up to the first NUL, copied a run at a time between carriage returns.
    const size_t textEnd = std::min(bytes.find('\0'), bytes.size());
    for (size_t i = 0; i < textEnd;) {
        const size_t cr = std::min(bytes.find('\r', i), textEnd);
        padded.append(bytes, i, cr - i);
        if (cr == textEnd) break;
        padded += '\n';
        i = cr + 1;
        if (i < textEnd && bytes[i] == '\n') ++i;
    }
    const bool stoppedAtNul = textEnd < bytes.size();
    const size_t length = padded.size();
    padded.append(ParsePadding, '\0');
    const char* end = nullptr;
    if (ParsePadded(padded, document, error, &end)) {
        if (tail == nullptr) return true;
        *tail = UnreadTail();
        const size_t read = end != nullptr ? static_cast<size_t>(end - padded.c_str()) : length;
        if (read >= length && !stoppedAtNul) return true;
        const size_t at = std::min(read, length);
        const size_t newline = at == 0 ? std::string::npos : padded.rfind('\n', at - 1);
        const size_t lineStart = newline == std::string::npos ? 0 : newline + 1;
        tail->Row = 1 + static_cast<int>(std::count(padded.begin(), padded.begin() + at, '\n'));
        tail->Column = 1 + static_cast<int>(at - lineStart);
        return true;
    }
    if (document->Error()) {
        *error += " at row " + std::to_string(document->ErrorRow()) + " column " +
                  std::to_string(document->ErrorCol());
    }
    return false;
}

}  // namespace brackenfold
