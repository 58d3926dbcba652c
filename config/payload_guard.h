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

// Scans the NUL-terminated text. Returns false and sets *description to a
// text saying what was wrong when the document nests deeper than
// MaxDocumentDepth or carries more than MaxAttributesPerElement attributes on
// one element. Documents that are otherwise malformed pass: the parser
// reports them. Runs in time linear in the text; thread-safe.
bool CheckPayloadShape(const char* text, std::string* description);

}  // namespace brackenfold

#endif
