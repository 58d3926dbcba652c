// What every fuzz target checks of a parse, whichever door the input took:
// it runs on a thread with a host-sized stack, so that nesting that escapes
// the parser's depth limit overflows it where the fuzzer sees the crash, and
// an accepted tree stays within the parser's limits and its budget.
#ifndef BRACKENFOLD_FUZZ_PARSE_LIMITS_H
#define BRACKENFOLD_FUZZ_PARSE_LIMITS_H

#include <stddef.h>

#include <functional>
#include <string>

class TiXmlNode;

namespace fuzzharness {

// The stack of a host thread that the module must live on.
constexpr size_t SmallStack = 256 * 1024;

// Runs body on one long-lived thread whose stack is SmallStack bytes, and
// returns when it has finished. Calls are serialised; body must not call
// RunOnSmallStack itself.
void RunOnSmallStack(const std::function<void()>& body);

// The shape of a tree: elements on its deepest path below the node, the
// most attributes of one element in it, and its nodes below the node as the
// parser's budget weighs them (an element or a declaration
// TIXML_LARGE_NODE_WEIGHT, an attribute or any other node one). Walks
// without recursion.
struct TreeShape {
    int depth = 0;
    int attributes = 0;
    int nodes = 0;
};
TreeShape ShapeOf(const TiXmlNode& node);

// The bytes of text that the parser reads of bytes: up to the first NUL, and
// of a file with every CR LF read as one line end.
size_t ParsedLength(const std::string& bytes, bool file);

// The node budget of a text of length bytes: TIXML_MAX_DOCUMENT_NODES, and
// beyond TIXML_NODE_ALLOWANCE one node per TIXML_BYTES_PER_NODE bytes.
int NodeBudget(size_t length);

// Aborts when a tree that the parser accepted from a text of length bytes
// is deeper than TIXML_MAX_ELEMENT_DEPTH, has an element with more than
// TIXML_MAX_ELEMENT_ATTRIBUTES attributes or more nodes than the budget, or
// comes from a text longer than TIXML_MAX_DOCUMENT_BYTES; what names the
// door.
void CheckAcceptedShape(const TiXmlNode& document, size_t length, const char* what);

}  // namespace fuzzharness

#endif
