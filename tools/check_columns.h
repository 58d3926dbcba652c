// Positions in a configuration file as an editor shows them. TinyXML counts
// a column with a tab stop every 4 and, until the text is known to be
// UTF-8, one column per byte; the check reports display columns instead, as
// GCC does: a tab stop every 8 and one column per character on the screen
// (two for a wide East Asian character, none for a combining mark).
#ifndef BRACKENFOLD_TOOLS_CHECK_COLUMNS_H
#define BRACKENFOLD_TOOLS_CHECK_COLUMNS_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

class TiXmlDocument;

namespace brackenfold_check {

constexpr int DisplayTabSize = 8;
constexpr int ParserTabSize = 4;  // TiXmlDocument's default

// The text that the parser reads from a file's bytes: up to the first NUL,
// CR LF and lone CR made LF, as ParseFileBytes does.
std::string ParserText(const std::string& bytes);

// Columns on the screen that the character with this code point takes: 0, 1
// or 2. The main blocks of wide and combining characters are known; any
// other character takes 1.
int DisplayWidth(uint32_t codePoint);

// Maps the parser's rows and columns of one parsed text to byte offsets and
// display columns. Borrows nothing: text and document are read at
// construction only. Immutable afterwards; safe to share.
class ColumnMap {
  public:
    // text: ParserText of the file; document: what the parser made of it
    // (complete or cut short by an error), which tells from which byte on
    // the parser counted UTF-8 characters instead of bytes.
    ColumnMap(const std::string& text, const TiXmlDocument& document);

    // The line of row (from 1), without its line end; empty past the end.
    std::string Line(int row) const;
    // Byte offset within Line(row) of the parser's column (from 1), clamped
    // to the line's length.
    size_t ByteOffset(int row, int parserColumn) const;
    // The display column (from 1) of the parser's column on row; 0 for row 0.
    int DisplayColumn(int row, int parserColumn) const;
    // A line to print under Line(row) with a caret under the parser's
    // column: the line's tabs kept, so that it lines up at any tab stops,
    // and a blank for every other column on the screen.
    std::string Caret(int row, int parserColumn) const;

  private:
    bool CountsCharacters(size_t offset) const;

    std::string text_;
    std::vector<size_t> lineStarts_;
    size_t utf8From_;  // the parser counts characters from this offset on
};

}  // namespace brackenfold_check

#endif
