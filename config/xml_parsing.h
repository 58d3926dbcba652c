// Parsing of every text that the module receives: the payloads of Write and
// of IOCTL command 2, and the configuration file.
#ifndef BRACKENFOLD_CONFIG_XML_PARSING_H
#define BRACKENFOLD_CONFIG_XML_PARSING_H

#include <stddef.h>

#include <string>

class TiXmlDocument;

namespace brackenfold {

// The longest text that the parser takes (TIXML_MAX_DOCUMENT_BYTES): a
// longer payload or file is refused before it is copied or read whole, with
// the parser's own error.
constexpr size_t MaxDocumentBytes = 16 * 1024 * 1024;

// Sets *document's error to the parser's refusal of a text longer than
// MaxDocumentBytes, and *error to its description.
void RefuseLongDocument(TiXmlDocument* document, std::string* error);

// The NUL bytes that follow every parsed text, since the parser may step up
// to three bytes past the end of a text that ends inside a multi-byte
// character.
constexpr size_t ParsePadding = 4;

// Copies exactly length bytes (a NUL among them ends the text) and parses
// them with TiXmlDocument::Parse and the default encoding. The project's
// TinyXML refuses elements nested deeper than TIXML_MAX_ELEMENT_DEPTH, more
// than TIXML_MAX_ELEMENT_ATTRIBUTES attributes on one element and a document
// that crosses its budget of nodes, so the parse needs a bounded stack,
// memory and time linear in the text. A payload longer than MaxDocumentBytes
// is refused without a copy. Returns true when *document holds the parsed
// document; otherwise *error is the parser's description to log.
// Thread-safe.
bool ParsePayload(const char* text, size_t length, TiXmlDocument* document, std::string* error);

// Where the parser stopped short of the end of a file that parsed: text after
// the last top-level node, which it does not read, or whatever follows a NUL
// byte. Row and column are 1-based; 0 when the whole file was read.
struct UnreadTail {
    int Row = 0;
    int Column = 0;
};

// The same for a file's bytes, after the line ends are normalised as
// TiXmlDocument::LoadFile does (CR LF and lone CR become LF). Bytes that hold
// neither a carriage return nor a NUL are parsed where they lie, with the
// padding appended and taken off again (reserve ParsePadding bytes beyond
// their size to spare a reallocation), so *bytes is as it was on return;
// others are copied. More than MaxDocumentBytes are refused unread, without a
// row and column; other failures give the parser's row and column in
// *error. On success *tail, when given, tells what the parser left unread.
bool ParseFileBytes(std::string* bytes, TiXmlDocument* document, std::string* error,
                    UnreadTail* tail = nullptr);

}  // namespace brackenfold

#endif
