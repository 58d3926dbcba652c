// The shape guard against the parser itself: for documents that hide markup
// in every way the parser allows, the depth that the guard counts is the
// depth of the tree that the parser builds.
#include "config/payload_guard.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <string>

namespace brackenfold_test {
namespace {

using brackenfold::CheckDocumentShape;
using brackenfold::CheckPayloadShape;

std::string Repeat(const std::string& s, int n) {
    std::string result;
    for (int i = 0; i < n; ++i) result += s;
    return result;
}

// Ends the text in four NUL bytes of its own, since a reader of UTF-8 may step by whole sequences
// of up to 4 bytes. From a lead byte in the last place of the text, such a step lands on the last
// NUL added here, still inside the buffer.
std::string Padded(const std::string& text) { return text + std::string(4, '\0'); }

// Counts the elements on the deepest path below node, leaving out node itself: a document whose
// root r holds one a gives 2. Text, comments and declarations add nothing.
int TreeDepth(const TiXmlNode* node) {
    int deepest = 0;
    for (const TiXmlNode* child = node->FirstChild(); child != nullptr;
         child = child->NextSibling()) {
        if (child->ToElement() != nullptr) deepest = std::max(deepest, 1 + TreeDepth(child));
    }
    return deepest;
}

struct HidingCase {
    const char* what;
    std::string document;
};

// Builds each document from one piece repeated n times under a root r. Where the parser sees the
// pieces leave their element open, the tree is n + 1 deep; where they close it themselves, the
// depth stays at 2 or 3 however large n is.
std::vector<HidingCase> HidingCases(int n) {
    // One real end tag for each element that a piece leaves open, so that the parser accepts the
    // document to its end. Cases whose pieces close themselves do without it.
    const std::string close = Repeat("</a>", n);
    // At the start of a document this mark makes the parser read UTF-8, where a lead byte takes
    // the bytes after it along: 0xE0 takes two and 0xF0 three, enough to hide the start of an end
    // tag.
    const std::string bom = "\xEF\xBB\xBF";
    return {
        {"plain nesting", "<r>" + Repeat("<a>", n) + close + "</r>"},
        {"end tags in comments", "<r>" + Repeat("<a><!-- </a> -->", n) + close + "</r>"},
        {"end tags in CDATA", "<r>" + Repeat("<a><![CDATA[</a>]]>", n) + close + "</r>"},
        {"end tags in quoted values",
         "<r>" + Repeat("<a v=\"></a>\" w='</a>'>", n) + close + "</r>"},
        {"end tags in unknown nodes", "<r>" + Repeat("<a><?pi </a> ?>", n) + close + "</r>"},
        {"end tags in a DOCTYPE-like node", "<r>" + Repeat("<a><!X </a>", n) + close + "</r>"},
        {"end tags in a quoted declaration value",
         "<r>" + Repeat("<a><?xml version=\"></a>\"?>", n) + close + "</r>"},
        {"end tags in a hexadecimal reference",
         "<r>" + Repeat("<a>&#x</a>x41;", n) + close + "</r>"},
        {"end tags in a decimal reference", "<r>" + Repeat("<a>&#</a>#65;", n) + close + "</r>"},
        {"a reference running past the closing quote",
         "<r>" + Repeat("<a v=\"&#x\"></a>x41;\">", n) + close + "</r>"},
        {"end tags swallowed by UTF-8 lead bytes after a mark",
         bom + "<r>" + Repeat("<a>\xF0</a>", n) + close + "</r>"},
        {"end tags swallowed after a UTF-8 declaration",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><r>" + Repeat("<a>x\xE0</a>", n) + close +
             "</r>"},
        {"an empty encoding reads as UTF-8",
         "<?xml ?><r>" + Repeat("<a>x\xE0</a>", n) + close + "</r>"},
        {"lead bytes are plain bytes in a legacy encoding",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>" + Repeat("<a>x\xE0</a>", n) + "</r>"},
        {"a lead byte swallowing a closing quote",
         bom + "<r>" + Repeat("<a v=\"\xE0\"></a>\">", n) + close + "</r>"},
        {"marks as white space in UTF-8",
         bom + "<r>" + Repeat("<a \xEF\xBB\xBF>", n) + close + "</r>"},
        {"a declaration nested in an element keeps the encoding",
         "<r><?xml encoding=\"UTF-8\"?>" + Repeat("<a>x\xE0</a>", n) + "</r>"},
        {"siblings do not add up", "<r>" + Repeat("<a><b/><c></c></a>", n) + "</r>"},
        {"self-closed elements open nothing", "<r>" + Repeat("<a/>", n) + "</r>"},
    };
}

// The parser's tree supplies the expected depth, so no case has to state one. Accepting that depth
// shows that the guard does not count too much, refusing a lower limit that it does not count too
// little.
TEST(PayloadGuardTest, CountsTheDepthThatTheParserBuilds) {
    // 300 pieces nest 301 levels with the root, more than CheckPayloadShape accepts, so the limits
    // are passed to CheckDocumentShape directly.
    for (const HidingCase& c : HidingCases(300)) {
        SCOPED_TRACE(c.what);
        const std::string padded = Padded(c.document);
        TiXmlDocument document;
        document.Parse(padded.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
        // After an error the tree may be partial, and its depth no measure for the guard.
        ASSERT_FALSE(document.Error()) << document.ErrorDesc();
        const int depth = TreeDepth(&document);
        std::string description;
        // A leaf written as <a></a> counts as open, one written <a/> does not.
        EXPECT_TRUE(CheckDocumentShape(padded.c_str(), depth, 100000, &description));
        // The limit is 2 lower because of self-closed elements: there the tree is 2 deep but only
        // r counts as open, so a limit of 1 would still pass and only 0 is refused.
        EXPECT_FALSE(CheckDocumentShape(padded.c_str(), depth - 2, 100000, &description))
            << "tree depth " << depth;
    }
}

TEST(PayloadGuardTest, LimitsAndTheirDescriptions) {
    std::string description;
    const std::string deep = Padded(Repeat("<a>", 257));
    EXPECT_FALSE(CheckPayloadShape(deep.c_str(), &description));
    EXPECT_EQ(description, "Error document refused: elements nested deeper than 256 levels.");
    // Exactly 256 levels pass although none is closed: the guard judges the shape, not whether the
    // document is complete.
    EXPECT_TRUE(CheckPayloadShape(Padded(Repeat("<a>", 256)).c_str(), &description));

    std::string attributes = "<a";
    // The names v0 to v256 all differ, so 257 attributes stand on the element however repeated
    // names are treated.
    for (int i = 0; i < 257; ++i) attributes += " v" + std::to_string(i) + "=\"1\"";
    EXPECT_FALSE(CheckPayloadShape(Padded(attributes + "/>").c_str(), &description));
    EXPECT_EQ(description, "Error document refused: more than 256 attributes on one element.");
    attributes = "<a";
    for (int i = 0; i < 256; ++i) attributes += " v" + std::to_string(i) + "=\"1\"";
    EXPECT_TRUE(CheckPayloadShape(Padded(attributes + "/>").c_str(), &description));
}

TEST(PayloadGuardTest, StopsWhereTheParserStops) {
    // The parser gives up at the unquoted value; the nesting after it is never read.
    std::string description;
    // TinyXML tolerates a value without quotes but not a quote inside one, hence x"y. The 400
    // levels would be refused if they were counted, so acceptance shows that the guard stopped
    // before them.
    EXPECT_TRUE(CheckPayloadShape(Padded("<r v=x\"y>" + Repeat("<a>", 400)).c_str(), &description));
    // A text that never ends makes the parser stop as well.
    EXPECT_TRUE(CheckPayloadShape(Padded("<r><!-- " + Repeat("<a>", 400)).c_str(), &description));
}

}  // namespace
}  // namespace brackenfold_test
