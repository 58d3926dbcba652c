// A linear scan that refuses documents whose shape would make the XML parser
// recurse too deep or slow down quadratically, before they reach it.
#ifndef BRACKENFOLD_CONFIG_PAYLOAD_GUARD_H
#define BRACKENFOLD_CONFIG_PAYLOAD_GUARD_H

#include <string>

namespace brackenfold {

// Deepest element nesting accepted; the module's own documents are 3 deep.
constexpr int MaxDocumentDepth = 256;
// Most attributes accepted on one element; the module's own carry at most 5.
constexpr int MaxAttributesPerElement = 256;

// Scans the NUL-terminated text as the parser will read it. Returns false and
// sets *description to a text saying what was wrong when the document holds
// more than MaxDocumentDepth open elements at once (an element written as
// <a/> opens none) or more than MaxAttributesPerElement attributes on one
// element. The scan stops where the parser would stop with an error, and the
// document then passes: the parser reports it. The text must be followed by
// at least three more NUL bytes, as the parser may step past its end. Runs in
// time linear in the text; thread-safe.
bool CheckPayloadShape(const char* text, std::string* description);

// The same scan with other limits.
bool CheckDocumentShape(const char* text, int maxDepth, int maxAttributes,
                        std::string* description);

}  // namespace brackenfold

#endif
