// The limits inside the parser, through the module's own parse of payloads
// and files: whatever hides markup from a reader that does not follow the
// parser step by step, the parser counts the elements that it opens itself.
#include "config/xml_parsing.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <tinyxml.h>

#include <string>
#include <vector>

namespace brackenfold_test {
namespace {

using brackenfold::ParseFileBytes;
using brackenfold::ParsePayload;

const char* const DepthRefusal = "Error document refused: elements nested deeper than 256 levels.";
const char* const AttributeRefusal =
    "Error document refused: more than 256 attributes on one element.";

std::string Repeat(const std::string& s, int n) {
    std::string result;
    for (int i = 0; i < n; ++i) result += s;
    return result;
}

// Elements on the deepest path below node.
int TreeDepth(const TiXmlNode* node) {
    int deepest = 0;
    for (const TiXmlNode* child = node->FirstChild(); child != nullptr;
         child = child->NextSibling()) {
        if (child->ToElement() != nullptr) deepest = std::max(deepest, 1 + TreeDepth(child));
    }
    return deepest;
}

// Byte offset of the n-th occurrence of what in text.
size_t OffsetOfNth(const std::string& text, const std::string& what, int n) {
    size_t at = std::string::npos;
    for (int i = 0; i < n; ++i) at = text.find(what, at + 1);
    return at;
}

// The column (1-based) that the parser reports for a byte offset of a text
// without line ends: in UTF-8 it counts a multi-byte sequence as one column,
// as its lead byte says, and byte order marks as none.
int ParserColumn(const std::string& text, size_t offset, bool utf8) {
    static const auto Step = [](unsigned char c) {
        return c >= 0xC2 && c <= 0xDF   ? 2
               : c >= 0xE0 && c <= 0xEF ? 3
               : c >= 0xF0 && c <= 0xF4 ? 4
                                        : 1;
    };
    int column = 1;
    for (size_t p = 0; p < offset;) {
        const unsigned char c = static_cast<unsigned char>(text[p]);
        if (!utf8) {
            ++p;
        } else if (c == 0xEF && (text.compare(p, 3, "\xEF\xBB\xBF") == 0 ||
                                 text.compare(p, 3, "\xEF\xBF\xBE") == 0 ||
                                 text.compare(p, 3, "\xEF\xBF\xBF") == 0)) {
            p += 3;
            continue;
        } else {
            p += Step(c);
        }
        ++column;
    }
    return column;
}

// Documents that nest one "a" per piece under a root "r", hiding their end
// tags where a reader that misjudges comments, quotes, references or the
// encoding would see them. The last three are the declarations that once made
// the encoding look unknown to such a reader while the parser reads UTF-8, in
// which the lead byte 0xC9 swallows the '<' of each end tag.
struct HidingCase {
    const char* what;
    std::string head, piece;
    bool utf8;  // how the parser reads the document
};

std::vector<HidingCase> HidingCases() {
    const std::string bom = "\xEF\xBB\xBF";
    const auto declared = [](const std::string& encoding) {
        return "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?><r>";
    };
    return {
        {"plain nesting", "<r>", "<a>", false},
        {"end tags in comments", "<r>", "<a><!-- </a> -->", false},
        {"end tags in CDATA", "<r>", "<a><![CDATA[</a>]]>", false},
        {"end tags in quoted values", "<r>", "<a v=\"></a>\" w='</a>'>", false},
        {"end tags in unknown nodes", "<r>", "<a><?pi </a> ?>", false},
        {"end tags in a DOCTYPE-like node", "<r>", "<a><!X </a>", false},
        {"end tags in a quoted declaration value", "<r>", "<a><?xml version=\"></a>\"?>", false},
        {"end tags in a hexadecimal reference", "<r>", "<a>&#x</a>x41;", false},
        {"end tags in a decimal reference", "<r>", "<a>&#</a>#65;", false},
        {"end tags swallowed by UTF-8 lead bytes after a mark", bom + "<r>", "<a>\xF0</a>", true},
        {"end tags swallowed after a UTF-8 declaration", declared("UTF-8"), "<a>x\xE0</a>", true},
        {"an empty encoding reads as UTF-8", "<?xml ?><r>", "<a>x\xE0</a>", true},
        {"marks as white space in UTF-8", bom + "<r>", "<a \xEF\xBB\xBF>", true},
        {"an encoding that decodes to NUL", declared("&#0;"), "<a>\xC9</a>", true},
        {"a hexadecimal encoding that decodes to NUL", declared("&#x0;"), "<a>\xC9</a>", true},
        {"an encoding after a bare ampersand", declared("&UTF-8"), "<a>\xC9</a>", true},
    };
}

TEST(DocumentParsingTest, DepthIsCountedByTheParserWhateverHidesTheEndTags) {
    for (const HidingCase& c : HidingCases()) {
        SCOPED_TRACE(c.what);
        // The root and 255 pieces: 256 levels, the deepest accepted. The
        // document may fail later for what the pieces leave open, but never
        // for its depth.
        TiXmlDocument deepest;
        std::string error;
        const std::string accepted = c.head + Repeat(c.piece, 255);
        if (!ParsePayload(accepted.data(), accepted.size(), &deepest, &error)) {
            EXPECT_NE(error, DepthRefusal);
        }
        EXPECT_EQ(TreeDepth(&deepest), 256);

        // One more, and 2,000 more: refused where the 257th element starts.
        for (int pieces : {256, 2000}) {
            const std::string deep = c.head + Repeat(c.piece, pieces);
            TiXmlDocument document;
            EXPECT_FALSE(ParsePayload(deep.data(), deep.size(), &document, &error));
            EXPECT_EQ(error, DepthRefusal);
            EXPECT_EQ(document.ErrorRow(), 1);
            EXPECT_EQ(document.ErrorCol(),
                      ParserColumn(deep, OffsetOfNth(deep, "<a", 256), c.utf8));
        }
    }
}

TEST(DocumentParsingTest, ElementsThatDoNotNestAreNotCounted) {
    // Names long enough to keep the nodes within the budget of one per 4 bytes.
    const std::string cases[] = {
        "<r>" + Repeat("<aaa><bbb/><ccc></ccc></aaa>", 5000) + "</r>",
        "<r>" + Repeat("<abcdef/>", 5000) + "</r>",
        // Lead bytes are plain characters in a legacy encoding.
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>" + Repeat("<abc>x\xE0</abc>", 5000) +
            "</r>",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 60));
        TiXmlDocument document;
        std::string error;
        EXPECT_TRUE(ParsePayload(text.data(), text.size(), &document, &error)) << error;
    }
}

TEST(DocumentParsingTest, AttributeLimitIsExact) {
    const auto element = [](int count) {
        std::string text = "<r><a";
        for (int i = 0; i < count; ++i) text += " v" + std::to_string(i) + "=\"1\"";
        return text + " /></r>";
    };
    TiXmlDocument accepted;
    std::string error;
    const std::string most = element(256);
    ASSERT_TRUE(ParsePayload(most.data(), most.size(), &accepted, &error)) << error;
    int count = 0;
    for (const TiXmlAttribute* a = accepted.RootElement()->FirstChildElement()->FirstAttribute();
         a != nullptr; a = a->Next()) {
        ++count;
    }
    EXPECT_EQ(count, 256);

    for (int attributes : {257, 40000}) {
        const std::string text = element(attributes);
        TiXmlDocument document;
        EXPECT_FALSE(ParsePayload(text.data(), text.size(), &document, &error));
        EXPECT_EQ(error, AttributeRefusal);
        EXPECT_EQ(document.ErrorCol(), static_cast<int>(OffsetOfNth(text, "v256=", 1)) + 1);
    }
}

TEST(DocumentParsingTest, FileRefusalsGiveRowAndColumn) {
    TiXmlDocument document;
    std::string error;
    // CR LF line ends count as one, as TiXmlDocument::LoadFile reads them.
    std::string file = "<r>\r\n" + Repeat(" <a>\r\n", 300);
    EXPECT_FALSE(ParseFileBytes(&file, &document, &error));
    EXPECT_EQ(error, std::string(DepthRefusal) + " at row 257 column 2");
}

// The stack that parsing text takes, painted before and read back after.
size_t StackToParse(const std::string& text) {
    struct Run {
        const std::string* text;
        bool parsed = false;
    } run{&text};
    constexpr size_t Size = 4 << 20;
    constexpr unsigned char Paint = 0x5A;
    std::vector<unsigned char> stack(Size, Paint);
    pthread_attr_t attributes;
    EXPECT_EQ(pthread_attr_init(&attributes), 0);
    EXPECT_EQ(pthread_attr_setstack(&attributes, stack.data(), Size), 0);
    pthread_t thread;
    const auto body = [](void* argument) -> void* {
        Run* r = static_cast<Run*>(argument);
        TiXmlDocument document;
        std::string error;
        r->parsed = ParsePayload(r->text->data(), r->text->size(), &document, &error);
        return nullptr;
    };
    EXPECT_EQ(pthread_create(&thread, &attributes, body, &run), 0);
    EXPECT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attributes);
    EXPECT_TRUE(run.parsed);
    size_t untouched = 0;
    while (untouched < Size && stack[untouched] == Paint) ++untouched;
    return Size - untouched;
}

// A host thread with a 256 KB stack must hold the deepest accepted document
// with room to spare for the host's own frames below the export.
TEST(DocumentParsingTest, DeepestAcceptedDocumentParsesInABoundedStack) {
    const size_t flat = StackToParse("<r><a v=\"1\"></a></r>");
    const size_t deepest =
        StackToParse("<r>" + Repeat("<a v=\"1\">", 255) + Repeat("</a>", 255) + "</r>");
    RecordProperty("stack_bytes_at_256_levels", static_cast<int>(deepest));
    RecordProperty("stack_bytes_at_2_levels", static_cast<int>(flat));
    printf("stack used to parse 256 levels: %zu bytes (2 levels: %zu bytes)\n", deepest, flat);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Sanitizers widen every frame, and ThreadSanitizer's own start of a
    // thread takes most of a megabyte: only the nesting is bounded here.
    EXPECT_LT(deepest - flat, 256u * 1024);
#else
    EXPECT_LT(deepest, 128u * 1024);
#endif
}

}  // namespace
}  // namespace brackenfold_test
