// The check's columns: TinyXML's own positions mapped back to the bytes they
// name, and those bytes to the columns that a terminal shows.
#include "tools/check_columns.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <string>

namespace brackenfold_check {
namespace {

struct ColumnCase {
    const char* what;
    std::string head;    // the text before the line under test, ending with its line end
    std::string before;  // the line's text before the element <a b="1"/>
    int display;         // the display column of that element
};

// Whatever the parser counted for the element, the map must find the byte
// where the element starts, and show it at the display column expected.
TEST(CheckColumnsTest, ParserColumnsNameTheBytesTheyCount) {
    const std::string declared = "<?xml version=\"1.0\"?>\n";
    const ColumnCase cases[] = {
        {"plain", "<r>\n", "text ", 6},
        {"tabs: 4 for the parser, 8 on the screen", "<r>\n", "\t\tx\t", 25},
        {"a tab after text", "<r>\n", "abc\t", 9},
        {"two-byte characters, counted as bytes", "<r>\n", "T\xC3\xBCr \xC3\xA9t\xC3\xA9 ", 9},
        {"two-byte characters after a declaration", declared + "<r>\n",
         "T\xC3\xBCr \xC3\xA9t\xC3\xA9 ", 9},
        {"wide characters, two columns each", declared + "<r>\n", "\xE6\x97\xA5\xE6\x9C\xAC ", 6},
        {"wide characters counted as bytes", "<r>\n", "\xE6\x97\xA5\xE6\x9C\xAC ", 6},
        {"a combining mark takes no column", declared + "<r>\n", "e\xCC\x81 ", 3},
        {"four-byte characters", declared + "<r>\n", "\xF0\x9F\x98\x80 x ", 6},
        {"zero-width marks that the parser skips", declared + "<r>\n",
         "\xEF\xBB\xBF"
         "a\xEF\xBF\xBE"
         "b ",
         5},
        {"a byte that is no UTF-8 after a declaration", declared + "<r>\n", "\xFF x ", 5},
        {"the declaration on the same line", "", "<?xml version=\"1.0\"?><r>\xC3\xA9 ", 27},
        {"a byte-order mark", "\xEF\xBB\xBF<r>\n", "\xC3\xA9\t", 9},
    };
    for (const ColumnCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = c.head + c.before + "<a b=\"1\"/>\n</r>\n";
        TiXmlDocument document;
        document.Parse(text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
        ASSERT_FALSE(document.Error()) << document.ErrorDesc();
        const TiXmlElement* a = document.RootElement()->FirstChildElement("a");
        ASSERT_NE(a, nullptr);
        const ColumnMap columns(text, document);
        const int row = a->Row();
        EXPECT_EQ(row,
                  c.head.empty() ? 1 : (c.head.compare(0, declared.size(), declared) == 0 ? 3 : 2));
        const size_t offset = columns.ByteOffset(row, a->Column());
        EXPECT_EQ(columns.Line(row).substr(offset, 2), "<a");
        EXPECT_EQ(offset, c.before.size());
        EXPECT_EQ(columns.DisplayColumn(row, a->Column()), c.display);
        // The caret line stands under the element on any terminal: the
        // line's tabs and a blank for every other column.
        const std::string caret = columns.Caret(row, a->Column());
        int shown = 0;
        for (char ch : caret.substr(0, caret.size() - 1)) {
            shown = ch == '\t' ? (shown / DisplayTabSize + 1) * DisplayTabSize : shown + 1;
        }
        EXPECT_EQ(shown + 1, c.display) << caret;
        EXPECT_EQ(caret.back(), '^');
    }
}

TEST(CheckColumnsTest, ParserTextEndsAtNulAndNormalisesLineEnds) {
    EXPECT_EQ(ParserText("a\r\nb\rc\n\rd"), "a\nb\nc\n\nd");
    EXPECT_EQ(ParserText(std::string("ab\0cd", 5)), "ab");
    EXPECT_EQ(ParserText("\r"), "\n");
}

TEST(CheckColumnsTest, DisplayWidths) {
    const struct {
        uint32_t codePoint;
        int width;
    } cases[] = {{'a', 1},    {0xE9, 1},   {0x0301, 0},  {0x200B, 0},  {0xFEFF, 0}, {0x65E5, 2},
                 {0xAC00, 2}, {0xFF21, 2}, {0x1F600, 2}, {0x20000, 2}, {0x2500, 1}, {0x10FFFF, 1}};
    for (const auto& c : cases) EXPECT_EQ(DisplayWidth(c.codePoint), c.width) << c.codePoint;
}

}  // namespace
}  // namespace brackenfold_check
