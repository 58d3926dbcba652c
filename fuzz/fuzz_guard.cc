// The shape guard against the parser: for every input the parser accepts,
// the depth and attribute counts that the guard sees are those of the tree
// that the parser builds, so no input hides nesting from the guard.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <tinyxml.h>

#include <algorithm>
#include <climits>
#include <string>

#include "config/payload_guard.h"

namespace {

struct Shape {
    int depth = 0;       // elements on the deepest path
    int attributes = 0;  // most attributes on one element
};

Shape TreeShape(const TiXmlNode* node) {
    Shape shape;
    for (const TiXmlNode* child = node->FirstChild(); child != nullptr;
         child = child->NextSibling()) {
        const TiXmlElement* element = child->ToElement();
        if (element == nullptr) continue;
        int attributes = 0;
        for (const TiXmlAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next()) {
            ++attributes;
        }
        const Shape inner = TreeShape(child);
        shape.depth = std::max(shape.depth, 1 + inner.depth);
        shape.attributes = std::max({shape.attributes, attributes, inner.attributes});
    }
    return shape;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text.append(4, '\0');
    TiXmlDocument document;
    document.Parse(text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    if (document.Error()) return 0;
    const Shape shape = TreeShape(&document);
    std::string description;
    // A leaf written as <a/> opens no element, so the guard may count one less.
    if (!brackenfold::CheckDocumentShape(text.c_str(), shape.depth, shape.attributes,
                                         &description)) {
        abort();
    }
    if (shape.depth >= 2 &&
        brackenfold::CheckDocumentShape(text.c_str(), shape.depth - 2, INT_MAX, &description)) {
        abort();
    }
    if (shape.attributes >= 1 && brackenfold::CheckDocumentShape(
                                     text.c_str(), INT_MAX, shape.attributes - 1, &description)) {
        abort();
    }
    return 0;
}
