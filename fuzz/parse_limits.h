// What every fuzz target checks of a parse, whichever door the input took:
// it runs on a thread with a host-sized stack, so that nesting that escapes
// the parser's depth limit overflows it where the fuzzer sees the crash, and
// an accepted tree stays within the parser's limits.
#ifndef BRACKENFOLD_FUZZ_PARSE_LIMITS_H
#define BRACKENFOLD_FUZZ_PARSE_LIMITS_H

#include <stddef.h>

#include <functional>

class TiXmlNode;

namespace fuzzharness {

// The stack of a host thread that the module must live on.
constexpr size_t SmallStack = 256 * 1024;

// Runs body on one long-lived thread whose stack is SmallStack bytes, and
// returns when it has finished. Calls are serialised; body must not call
// RunOnSmallStack itself.
void RunOnSmallStack(const std::function<void()>& body);

// The shape of a tree: elements on its deepest path below the node, and the
// most attributes of one element in it. Walks without recursion.
struct TreeShape {
    int depth = 0;
    int attributes = 0;
};
TreeShape ShapeOf(const TiXmlNode& node);

// Aborts (through Fail) when an accepted tree is deeper than
// TIXML_MAX_ELEMENT_DEPTH or has an element with more than
// TIXML_MAX_ELEMENT_ATTRIBUTES attributes; what names the door.
void CheckAcceptedShape(const TiXmlNode& document, const char* what);

}  // namespace fuzzharness

#endif
