/*
 * Lists the parts of a parsed configuration document that reading ignores or that a rewrite would
 * lose, each as a row, a column and a text for the operator. One tree walk, Collect, serves both
 * lists, and its everyNode flag adds what matters for a rewrite alone. For the rewrite,
 * ForEachDroppedPart first runs the reader with SkipCollector, because the walk needs the sorted
 * list of skipped elements to avoid reporting their content again. Parts go to a sink as they are
 * found, so one caller can store and sort them while another just counts and keeps the earliest.
 */
#include "config/passed_over_parts.h"

#include <stdio.h>
#include <tinyxml.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "config/configuration_rules.h"
#include "config/module_sections.h"

namespace brackenfold {

namespace {

// Counts bytes of the raw text, before escaping and without the three dots that Cut appends.
constexpr size_t QuotedTextLimit = 40;

std::string Quoted(const std::string& text) { return "\"" + EscapeText(text) + "\""; }

// At most QuotedTextLimit bytes of text, never cut inside a UTF-8 sequence.
std::string Cut(const std::string& text) {
    if (text.size() <= QuotedTextLimit) return text;
    // text[end] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut
    // lies inside a character and moves back: with a two-byte character at offsets 39 and 40, end
    // drops to 39 and the whole character goes. If offset 40 starts a character, end stays 40.
    size_t end = QuotedTextLimit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end) + "...";
}

// Cutting comes before escaping, so an escape sequence is never split; the quoted result may
// therefore be longer than the limit.
std::string Excerpt(const std::string& text) { return Quoted(Cut(text)); }

// Takes TiXmlBase because nodes and attributes both derive from it and carry their own position.
PassedOverPart PartAt(const TiXmlBase& node, const std::string& text) {
    PassedOverPart part;
    part.Row = node.Row();
    part.Column = node.Column();
    part.Text = text;
    return part;
}

// A node that is not an element, as the operator wrote it.
std::string DescribeNode(const TiXmlNode& node) {
    if (const TiXmlComment* comment = node.ToComment())
        return "comment " + Excerpt(comment->ValueStr());
    if (const TiXmlText* text = node.ToText()) {
        return (text->CDATA() ? "CDATA section " : "text ") + Excerpt(text->ValueStr());
    }
    if (node.ToDeclaration() != nullptr) return "an XML declaration";
    if (const TiXmlUnknown* unknown = node.ToUnknown())
        return "markup <" + Cut(unknown->ValueStr()) + ">";
    return "a node";
}

std::string Where(const TiXmlElement& parent, bool isRoot) {
    return isRoot ? "the root " + Quoted(parent.ValueStr()) : DescribeElement(parent);
}

// Takes each part as it is found.
using PartSink = std::function<void(PassedOverPart&&)>;

// One walk for both finders. everyNode adds what only the rewrite drops;
// nothing inside the elements of droppedWhole (sorted) is looked at.
void Collect(const TiXmlDocument& document, bool everyNode,
             const std::vector<const TiXmlElement*>& droppedWhole, const PartSink& add) {
    const TiXmlElement* root = document.RootElement();
    if (everyNode) {
        // Holds until the first top-level node of whatever kind. With a comment ahead of the
        // declaration, both are reported, since that declaration no longer leads.
        bool leadingDeclaration = true;
        for (const TiXmlNode* node = document.FirstChild(); node != nullptr;
             node = node->NextSibling()) {
            // Elements are left to the code below: the first one is the root, later ones are
            // reported as extra top-level elements.
            if (node->ToElement() != nullptr) {
                leadingDeclaration = false;
                continue;
            }
            if (node->ToDeclaration() != nullptr && leadingDeclaration) {
                leadingDeclaration = false;
                continue;
            }
            leadingDeclaration = false;
            add(PartAt(*node, DescribeNode(*node) + " at the top level: dropped"));
        }
    }
    // Without a root there are no sections to walk, but stray top-level nodes have already been
    // reported above.
    if (root == nullptr) return;
    for (const TiXmlElement* other = root->NextSiblingElement(); other != nullptr;
         other = other->NextSiblingElement()) {
        add(PartAt(*other, DescribeElement(*other) + ": a second top-level element is ignored"));
    }
    if (everyNode) {
        // The name alone is reported; the walk goes on into the root's children whatever it is
        // called.
        if (root->ValueStr() != "Kelm") {
            add(PartAt(*root,
                       "the root " + Quoted(root->ValueStr()) + " is written back as \"Kelm\""));
        }
        for (const TiXmlAttribute* attribute = root->FirstAttribute(); attribute != nullptr;
             attribute = attribute->Next()) {
            if (std::string(attribute->Name()) == "Delta") continue;
            add(PartAt(*attribute, "attribute " + Quoted(attribute->Name()) + " of " +
                                       Where(*root, true) + ": dropped"));
        }
    }
    for (const TiXmlNode* child = root->FirstChild(); child != nullptr;
         child = child->NextSibling()) {
        const TiXmlElement* section = child->ToElement();
        if (section == nullptr) {
            if (everyNode) {
                add(PartAt(*child,
                           DescribeNode(*child) + " in " + Where(*root, true) + ": dropped"));
            }
            continue;
        }
        const bool soft = section->ValueStr() == "SoftTriggers";
        // The content of such an element is not walked, so a misspelt section gives one part
        // however many inputs it holds.
        if (!soft && section->ValueStr() != "TimeTriggers") {
            add(PartAt(*section, DescribeElement(*section) +
                                     ": not \"SoftTriggers\" or \"TimeTriggers\" "
                                     "(names are compared exactly): ignored"));
            continue;
        }
        // A section for another module is reported whole by the reader.
        if (!IsModuleSection(*section)) continue;
        if (everyNode) {
            for (const TiXmlAttribute* attribute = section->FirstAttribute(); attribute != nullptr;
                 attribute = attribute->Next()) {
                if (std::string(attribute->Name()) == "ID") continue;
                add(PartAt(*attribute, "attribute " + Quoted(attribute->Name()) + " of " +
                                           DescribeElement(*section) + ": dropped"));
            }
        }
        for (const TiXmlNode* node = section->FirstChild(); node != nullptr;
             node = node->NextSibling()) {
            const TiXmlElement* input = node->ToElement();
            if (input == nullptr) {
                if (everyNode) {
                    add(PartAt(*node, DescribeNode(*node) + " in " + DescribeElement(*section) +
                                          ": dropped"));
                }
                continue;
            }
            if (input->ValueStr() != "Input") {
                add(PartAt(*input, DescribeElement(*input) + " in " + Quoted(section->ValueStr()) +
                                       ": not \"Input\": ignored"));
                continue;
            }
            // The reader has already reported these whole. The search compares addresses and needs
            // the list sorted by them. FindIgnoredParts passes an empty list, so there the
            // attributes of every "Input" are checked, even of one without a usable "Number".
            if (std::binary_search(droppedWhole.begin(), droppedWhole.end(), input)) continue;
            for (const TiXmlAttribute* attribute = input->FirstAttribute(); attribute != nullptr;
                 attribute = attribute->Next()) {
                const std::string name = attribute->Name();
                // "Start", "End" and "Days" count as known in "TimeTriggers" alone; on a soft
                // input each is reported as ignored.
                const bool known = name == "Number" || name == "Name" || name == "Delete" ||
                                   (!soft && (name == "Start" || name == "End" || name == "Days"));
                if (!known) {
                    add(PartAt(*attribute, "attribute " + Quoted(name) + " of " +
                                               DescribeElement(*input) + " in " +
                                               Quoted(section->ValueStr()) + ": ignored"));
                }
                int32_t value = 0;
                // QueryInt stops at the first character that is not a digit, so "1" and "1x" both
                // count as 1 and pass, while "0", "yes" and an empty value are reported.
                if (everyNode && name == "Delete" &&
                    !(QueryInt(*input, "Delete", &value) && value == 1)) {
                    add(PartAt(*attribute, "attribute \"Delete\"=" + Quoted(attribute->ValueStr()) +
                                               " of " + DescribeElement(*input) +
                                               ": only 1 deletes; dropped"));
                }
            }
            // From here one part is added per direct child; what lies deeper goes with that child
            // and is not listed separately.
            if (!everyNode) continue;
            for (const TiXmlNode* inner = input->FirstChild(); inner != nullptr;
                 inner = inner->NextSibling()) {
                const TiXmlElement* element = inner->ToElement();
                add(PartAt(*inner,
                           (element != nullptr ? DescribeElement(*element) : DescribeNode(*inner)) +
                               " in " + DescribeElement(*input) + ": dropped"));
            }
        }
    }
}

// The sections and "Input" elements that the reader skips and whose content
// therefore never reaches the tables. An empty section for the module is
// what the module itself writes for an empty table: not a skip that drops.
class SkipCollector : public ConfigurationVisitor {
  public:
    explicit SkipCollector(const PartSink& add) : add_(add) {}
    void DeleteSoft(uint32_t) override {}
    void SetSoft(uint32_t, const char*) override {}
    void DeleteTime(uint32_t) override {}
    void SetTime(uint32_t, const char*, int32_t, int32_t, int32_t) override {}
    void Skip(const TiXmlElement* element, const char* reason) override {
        // Without an element there is no position to report.
        if (element == nullptr) return;
        if (element->ValueStr() != "Input" && IsModuleSection(*element)) return;
        Elements.push_back(element);
        add_(DescribeSkip(*element, reason));
    }

    // Pointers into the document, which must outlive them; filled in the order of the skips until
    // ForEachDroppedPart sorts them.
    std::vector<const TiXmlElement*> Elements;

  private:
    // A reference, not a copy: the sink must live as long as the collector.
    const PartSink& add_;
};

// Every part that the rewrite drops, in the order of the reader's skips,
// then of one walk of the tree, then the unread tail.
void ForEachDroppedPart(const TiXmlDocument& document, const UnreadTail& tail,
                        const PartSink& add) {
    SkipCollector skips(add);
    ReadConfiguration(document, /*fromFile=*/true, &skips);
    // Sorted by address for the binary search in Collect; the skips were already handed to the
    // sink, so their reported order does not change.
    std::sort(skips.Elements.begin(), skips.Elements.end());
    Collect(document, true, skips.Elements, add);
    // Row 0 means that there is no unread tail.
    if (tail.Row != 0) {
        PassedOverPart part;
        part.Row = tail.Row;
        part.Column = tail.Column;
        part.Text =
            "text that the parser does not read (after the document or a NUL byte): dropped";
        add(std::move(part));
    }
}

bool Before(const PassedOverPart& a, const PassedOverPart& b) {
    return a.Row != b.Row ? a.Row < b.Row : a.Column < b.Column;
}

}  // namespace

// Values are quoted in full, not shortened as in Excerpt, and an absent attribute adds nothing.
std::string DescribeElement(const TiXmlElement& element) {
    std::string text = Quoted(element.ValueStr());
    for (const char* key : {"ID", "Number"}) {
        const char* value = element.Attribute(key);
        if (value != nullptr) text += std::string(" ") + key + "=" + Quoted(value);
    }
    return text;
}

PassedOverPart DescribeSkip(const TiXmlElement& element, const char* reason) {
    const bool section = element.ValueStr() != "Input";
    return PartAt(element,
                  DescribeElement(element) + ": " + reason +
                      (section ? ": the section is skipped" : ": the \"Input\" is skipped"));
}

std::vector<PassedOverPart> FindIgnoredParts(const TiXmlDocument& document) {
    std::vector<PassedOverPart> found;
    Collect(document, false, {},
            [&found](PassedOverPart&& part) { found.push_back(std::move(part)); });
    return found;
}

std::vector<PassedOverPart> FindDroppedParts(const TiXmlDocument& document,
                                             const UnreadTail& tail) {
    std::vector<PassedOverPart> found;
    ForEachDroppedPart(document, tail,
                       [&found](PassedOverPart&& part) { found.push_back(std::move(part)); });
    // Needed because skips arrive before the walk's parts, whatever their rows.
    std::stable_sort(found.begin(), found.end(), Before);
    return found;
}

size_t CountDroppedParts(const TiXmlDocument& document, const UnreadTail& tail,
                         PassedOverPart* first) {
    size_t count = 0;
    // On the first part count++ yields 0 and Before is not evaluated, so the caller's initial
    // *first is never compared. For parts at rows 5, 2 and 2 in the same column, the first is
    // stored, the second replaces it, the third does not, and the count is 3.
    ForEachDroppedPart(document, tail, [&count, first](PassedOverPart&& part) {
        // The earliest found wins a tie, as in FindDroppedParts' stable sort.
        if (count++ == 0 || Before(part, *first)) *first = std::move(part);
    });
    return count;
}

}  // namespace brackenfold
