// The parser alone, with the default encoding as the module parses (a
// declaration in the input switches to UTF-8 or a legacy encoding), on a
// thread with a host-sized stack. Per input: no crash, and the tree that it leaves,
// accepted or not, shows that the limits hold where they should: an accepted
// or otherwise failed parse stays within them; a depth refusal leaves exactly
// the refused element one level below the deepest allowed, an attribute
// refusal an element with exactly the most attributes allowed, and a node
// refusal a tree that one more node would take over its budget.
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
    fprintf(stderr, "INVARIANT BROKEN: %s: tree %d deep, %d attributes on one element, %d nodes\n",
            what, shape.depth, shape.attributes, shape.nodes);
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
        const size_t length = fuzzharness::ParsedLength(text, false);
        const int budget = fuzzharness::NodeBudget(length);
        const bool withinDepth = shape.depth <= TIXML_MAX_ELEMENT_DEPTH;
        const bool withinAttributes = shape.attributes <= TIXML_MAX_ELEMENT_ATTRIBUTES;
        const bool withinBudget = shape.nodes <= budget;
        // The node that would cross the budget is not kept: one more of any
        // weight crosses it.
        const bool atBudget = withinBudget && shape.nodes + TIXML_LARGE_NODE_WEIGHT > budget;
        switch (document.ErrorId()) {
            case TiXmlBase::TIXML_ERROR_DOCUMENT_TOO_DEEP:
                Check(
                    shape.depth == TIXML_MAX_ELEMENT_DEPTH + 1 && withinAttributes && withinBudget,
                    "depth refusal", shape);
                break;
            case TiXmlBase::TIXML_ERROR_TOO_MANY_ATTRIBUTES:
                Check(
                    shape.attributes == TIXML_MAX_ELEMENT_ATTRIBUTES && withinDepth && withinBudget,
                    "attribute refusal", shape);
                break;
            case TiXmlBase::TIXML_ERROR_TOO_MANY_NODES:
            case TiXmlBase::TIXML_ERROR_NODES_TOO_DENSE:
                Check(atBudget && withinDepth && withinAttributes, "node refusal", shape);
                break;
            case TiXmlBase::TIXML_ERROR_DOCUMENT_TOO_LARGE:
                Check(length > static_cast<size_t>(TIXML_MAX_DOCUMENT_BYTES) && shape.nodes == 0,
                      "length refusal", shape);
                break;
            default:
                Check(withinDepth && withinAttributes && withinBudget,
                      document.Error() ? "failed parse" : "accepted parse", shape);
                break;
        }
    });
    return 0;
}
