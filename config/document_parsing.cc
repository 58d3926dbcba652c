/*
 * Turns bytes into a TinyXML document through one shared parse step, after copying them into a
 * buffer that ends in extra NUL bytes. Payload text is copied as it is, while file bytes are first
 * cut at a NUL and get their line ends unified. On failure both ways return false with the
 * parser's text, and file input adds the row and column.
 */
#include "config/document_parsing.h"

#include <tinyxml.h>

namespace brackenfold {

namespace {

// TinyXML steps by the length that a UTF-8 lead byte announces: a lone four-byte lead at the end
// of the text lands on the fourth NUL, still inside the buffer.
constexpr size_t ParsePadding = 4;

bool ParsePadded(const std::string& padded, TiXmlDocument* document, std::string* error) {
    document->Parse(padded.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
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

bool ParseFileBytes(const std::string& bytes, TiXmlDocument* document, std::string* error) {
    std::string padded;
    padded.reserve(bytes.size() + ParsePadding);
    for (size_t i = 0; i < bytes.size() && bytes[i] != '\0'; ++i) {
        // CR LF and a lone CR both become one LF: "a\r\nb\rc" is parsed as "a\nb\nc".
        if (bytes[i] == '\r') {
            padded += '\n';
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        } else {
            padded += bytes[i];
        }
    }
    padded.append(ParsePadding, '\0');
    if (ParsePadded(padded, document, error)) return true;
    if (document->Error()) {
        *error += " at row " + std::to_string(document->ErrorRow()) + " column " +
                  std::to_string(document->ErrorCol());
    }
    return false;
}

}  // namespace brackenfold
