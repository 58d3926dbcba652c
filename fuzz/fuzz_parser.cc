// The parser alone, with the default encoding as the module parses (a
// declaration in the input switches to UTF-8 or a legacy encoding), on a
// thread with a host-sized stack. Per input: no crash, and the tree that it leaves,
// accepted or not, shows that the limits hold where they should: an accepted
// or otherwise failed parse stays within them; a depth refusal leaves exactly
// the refused element one level below the deepest allowed, and an attribute
// refusal an element with exactly the most attributes allowed.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <tinyxml.h>

#include <string>

#include "fuzz/parse_limits.h"

namespace {

void Check(bool holds, const char* what, const fuzzharness::TreeShape& shape) {
    if (holds) return;
    fprintf(stderr, "INVARIANT BROKEN: %s: tree %d deep, %d attributes on one element\n", what,
            shape.depth, shape.attributes);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Padded as the module pads what it parses.
    std::string text(reinterpret_cast<const char*>(data), size);
    text.append(4, '\0');
    fuzzharness::RunOnSmallStack([&text] {
        TiXmlDocument document;
        document.Parse(text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
        const fuzzharness::TreeShape shape = fuzzharness::ShapeOf(document);
        const bool withinDepth = shape.depth <= TIXML_MAX_ELEMENT_DEPTH;
        const bool withinAttributes = shape.attributes <= TIXML_MAX_ELEMENT_ATTRIBUTES;
        switch (document.ErrorId()) {
            case TiXmlBase::TIXML_ERROR_DOCUMENT_TOO_DEEP:
                Check(shape.depth == TIXML_MAX_ELEMENT_DEPTH + 1 && withinAttributes,
                      "depth refusal", shape);
                break;
            case TiXmlBase::TIXML_ERROR_TOO_MANY_ATTRIBUTES:
                Check(shape.attributes == TIXML_MAX_ELEMENT_ATTRIBUTES && withinDepth,
                      "attribute refusal", shape);
                break;
            default:
                Check(withinDepth && withinAttributes,
                      document.Error() ? "failed parse" : "accepted parse", shape);
                break;
        }
    });
    return 0;
}
