// Parsing of every text that the module receives: the payloads of Write and
// of IOCTL command 2, and the configuration file.
#ifndef BRACKENFOLD_CONFIG_XML_PARSING_H
#define BRACKENFOLD_CONFIG_XML_PARSING_H

#include <stddef.h>

#include <string>

class TiXmlDocument;

namespace brackenfold {

// Copies exactly length bytes (a NUL among them ends the text) and parses
// them with TiXmlDocument::Parse and the default encoding. The project's
// TinyXML refuses elements nested deeper than TIXML_MAX_ELEMENT_DEPTH and
// more than TIXML_MAX_ELEMENT_ATTRIBUTES attributes on one element, so the
// parse needs a bounded stack and time linear in the text. The copy is
// followed by a few NUL bytes, since the parser may step up to three bytes
// past the end of a text that ends inside a multi-byte character. Returns
// true when *document holds the parsed document; otherwise *error is the
// parser's description to log. Thread-safe.
bool ParsePayload(const char* text, size_t length, TiXmlDocument* document, std::string* error);

// Where the parser stopped short of the end of a file that parsed: text after
// the last top-level node, which it does not read, or whatever follows a NUL
// byte. Row and column are 1-based; 0 when the whole file was read.
struct UnreadTail {
    int Row = 0;
    int Column = 0;
};

// The same for a file's bytes, after the line ends are normalised as
// TiXmlDocument::LoadFile does (CR LF and lone CR become LF). On failure
// *error also gives the parser's row and column. On success *tail, when
// given, tells what the parser left unread.
bool ParseFileBytes(const std::string& bytes, TiXmlDocument* document, std::string* error,
                    UnreadTail* tail = nullptr);

}  // namespace brackenfold

#endif
