// What the reading rules pass over in a configuration file, found in one
// place: the operator's check lists the elements and attributes that the
// rules ignore, and the module, before it rewrites the file at Open, finds
// every part that the rewrite drops so that a hand edit is never lost
// without a copy.
#ifndef BRACKENFOLD_CONFIG_PASSED_OVER_PARTS_H
#define BRACKENFOLD_CONFIG_PASSED_OVER_PARTS_H

#include <string>
#include <vector>

#include "config/xml_parsing.h"
#include "support/escaped_text.h"

class TiXmlDocument;
class TiXmlElement;

namespace brackenfold {

struct PassedOverPart {
    int Row = 0;  // 1-based position in the file; 0: none
    int Column = 0;
    std::string Text;
};


// "Input" Number="x", or "SoftTriggers" ID="7": the element as the operator
// finds it in the file, its values escaped.
std::string DescribeElement(const TiXmlElement& element);

// The reader's skip of element (a section or an "Input") for reason, as the
// reader's visitor reports it.
PassedOverPart DescribeSkip(const TiXmlElement& element, const char* reason);

// Elements and attributes that the reading rules never look at: a second
// top-level element, a child of the root that is neither "SoftTriggers" nor
// "TimeTriggers" (a misspelt section), an element other than "Input" in a
// section for the module, an attribute of such an "Input" that its section
// does not read. In document order. Sections for other modules are left to
// the reader's skips.
std::vector<PassedOverPart> FindIgnoredParts(const TiXmlDocument& document);

// Everything in a configuration file (read with ReadConfiguration's file
// rules) that the module's rewrite does not write back, sorted by row and
// column: the sections and "Input" elements that the reader skips, what
// FindIgnoredParts finds, attributes of the root other than "Delta" and of a
// section other than "ID", a "Delete" other than 1, a root not named "Kelm",
// comments, text, CDATA, unknown markup, declarations other than the leading
// one, anything inside an "Input", and the tail that the parser did not
// read. Formatting drops nothing: white space, line ends, attribute order,
// quoting, character references, the leading declaration and the root's
// "Delta". An applied deletion, or an "Input" that a later one overrides, is
// not dropped: the file takes effect as written. Parts inside a skipped
// section or "Input" are not counted again.
std::vector<PassedOverPart> FindDroppedParts(const TiXmlDocument& document, const UnreadTail& tail);

// How many parts FindDroppedParts would find, with the first of them in
// *first (untouched when there is none), without holding them all: what
// the module logs at Open, in memory that does not grow with the file.
size_t CountDroppedParts(const TiXmlDocument& document, const UnreadTail& tail,
                         PassedOverPart* first);

}  // namespace brackenfold

#endif
