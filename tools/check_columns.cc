/*
 * Converts the parser's rows and columns into byte offsets, screen columns and a caret line. The
 * constructor records where each line starts and from which byte on the parser counted characters;
 * the other methods only read that state. ByteOffset replays the parser's own counting along one
 * line until it reaches the wanted column. DisplayColumn and Caret then walk the same bytes up to
 * that offset with screen widths, so the byte offset is the link between the two ways of counting.
 */
#include "tools/check_columns.h"

#include <strings.h>
#include <tinyxml.h>

#include <algorithm>

#include "support/utf8.h"

namespace brackenfold_check {

namespace {

struct Range {
    uint32_t First;
    uint32_t Last;
};

// Combining marks, zero-width spaces and joiners, variation selectors.
constexpr Range ZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064},
    {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

// East Asian wide and fullwidth characters and the emoji blocks.
constexpr Range DoubleWidth[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F},
    {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

template <size_t N>
bool InRanges(const Range (&ranges)[N], uint32_t codePoint) {
    // Both ends of a range are inclusive, so a single character such as U+FEFF is a range whose
    // ends are equal.
    for (const Range& range : ranges) {
        if (codePoint >= range.First && codePoint <= range.Last) return true;
    }
    return false;
}

// The mask strips the length marker from the lead byte and each later byte adds six bits: E2 82 AC
// gives 0x2, then 0x82, then 0x20AC. Nothing is checked here, so length must be 1 to 4 and the
// whole sequence must lie within text.
uint32_t DecodeUtf8(const std::string& text, size_t i, size_t length) {
    static const unsigned char LeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    uint32_t value = static_cast<unsigned char>(text[i]) & LeadMask[length];
    for (size_t k = 1; k < length; ++k) {
        value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    return value;
}

// The bytes that TinyXML's position count steps over at text[i] and whether
// they take a column: a UTF-8 lead byte by its table (a bad sequence steps
// all the same), and the three-byte marks U+FEFF, U+FFFE and U+FFFF, which
// it takes for zero width.
size_t ParserStep(const std::string& text, size_t i, bool characters, bool* counted) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    *counted = true;
    // While bytes are counted, each one is a step and a column. The same holds in character mode
    // for ASCII, stray continuation bytes and 0xC0 or 0xC1, none of which starts a sequence.
    if (!characters || byte < 0xC2) return 1;
    if (byte == 0xEF) {
        // The test is against the whole text, not the line: with fewer than two bytes left there
        // is nothing to compare, so the byte is passed without taking a column.
        if (i + 2 >= text.size()) {
            *counted = false;
            return 1;
        }
        const unsigned char second = static_cast<unsigned char>(text[i + 1]);
        const unsigned char third = static_cast<unsigned char>(text[i + 2]);
        if ((second == 0xBB && third == 0xBF) ||
            (second == 0xBF && (third == 0xBE || third == 0xBF)))
            *counted = false;
        return 3;
    }
    // The tests go upwards and each relies on the one before; 0xEF has already returned, and lead
    // bytes above 0xF4 step singly.
    if (byte <= 0xDF) return 2;
    if (byte <= 0xEF) return 3;
    if (byte <= 0xF4) return 4;
    return 1;
}

}  // namespace

std::string ParserText(const std::string& bytes) {
    std::string text;
    text.reserve(bytes.size());
    // Without a NUL, find gives npos, the largest size_t, and min turns it into the full length.
    const size_t end = std::min(bytes.find('\0'), bytes.size());
    for (size_t i = 0; i < end; ++i) {
        if (bytes[i] != '\r') {
            text += bytes[i];
            continue;
        }
        text += '\n';
        // The LF of a CR LF pair is skipped because its line end is already written: "a\r\nb\rc"
        // becomes "a\nb\nc".
        if (i + 1 < end && bytes[i + 1] == '\n') ++i;
    }
    return text;
}

int DisplayWidth(uint32_t codePoint) {
    // The two tables share no code point, so the order of these tests does not affect the result.
    if (InRanges(ZeroWidth, codePoint)) return 0;
    if (InRanges(DoubleWidth, codePoint)) return 2;
    return 1;
}

ColumnMap::ColumnMap(const std::string& text, const TiXmlDocument& document)
    : text_(text), utf8From_(std::string::npos) {
    // Row 1 exists even in an empty text, so lineStarts_ is never empty and the size() - 1 below
    // cannot wrap.
    lineStarts_.push_back(0);
    for (size_t i = 0; i < text_.size(); ++i) {
        if (text_[i] == '\n') lineStarts_.push_back(i + 1);
    }
    // The parser reads UTF-8 after a byte-order mark, or once the first
    // declaration at the top level has named UTF-8 or no encoding.
    if (text_.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        utf8From_ = 0;
        return;
    }
    for (const TiXmlNode* node = document.FirstChild(); node != nullptr;
         node = node->NextSibling()) {
        const TiXmlDeclaration* declaration = node->ToDeclaration();
        if (declaration == nullptr) continue;
        const char* encoding = declaration->Encoding();
        // Only the start of the name is compared, in any case, so "utf-8" matches and so does a
        // longer name that begins with it.
        if (*encoding == '\0' || strncasecmp(encoding, "UTF-8", 5) == 0 ||
            strncasecmp(encoding, "UTF8", 4) == 0) {
            const int row = declaration->Row();
            // utf8From_ is still npos while ByteOffset runs, so everything before the declaration
            // is counted in bytes. lineStarts_ must be complete by this point.
            utf8From_ = lineStarts_[std::min<size_t>(row - 1, lineStarts_.size() - 1)] +
                        ByteOffset(row, declaration->Column());
        }
        // The first declaration decides, even when it names another encoding; later ones are not
        // looked at.
        return;
    }
}

bool ColumnMap::CountsCharacters(size_t offset) const {
    return utf8From_ != std::string::npos && offset >= utf8From_;
}

std::string ColumnMap::Line(int row) const {
    if (row < 1 || static_cast<size_t>(row) > lineStarts_.size()) return std::string();
    const size_t start = lineStarts_[row - 1];
    const size_t end = std::min(text_.find('\n', start), text_.size());
    return text_.substr(start, end - start);
}

size_t ColumnMap::ByteOffset(int row, int parserColumn) const {
    if (row < 1 || static_cast<size_t>(row) > lineStarts_.size()) return 0;
    const size_t start = lineStarts_[row - 1];
    const size_t end = std::min(text_.find('\n', start), text_.size());
    int column = 0;
    size_t i = start;
    // Parser columns start at 1, so the walk stops once parserColumn - 1 columns have been passed.
    // For "\tab" and column 6, the tab leads to 4 and "a" to 5, which gives offset 2, the "b".
    while (i < end && column < parserColumn - 1) {
        if (text_[i] == '\t') {
            column = (column / ParserTabSize + 1) * ParserTabSize;
            ++i;
            continue;
        }
        bool counted = true;
        i += ParserStep(text_, i, CountsCharacters(i), &counted);
        if (counted) ++column;
    }
    // A step trusts the lead byte alone and can run past the line end when a sequence is cut short
    // there.
    return std::min(i, end) - start;
}

// For "\tab" and parser column 6 the offset is 2: the tab leads to 8, "a" to 9, and the result is
// 10.
int ColumnMap::DisplayColumn(int row, int parserColumn) const {
    if (row < 1) return 0;
    const std::string line = Line(row);
    const size_t offset = ByteOffset(row, parserColumn);
    int column = 0;
    for (size_t i = 0; i < offset;) {
        if (line[i] == '\t') {
            column = (column / DisplayTabSize + 1) * DisplayTabSize;
            ++i;
            continue;
        }
        const size_t length = brackenfold::Utf8SequenceLength(line, i);
        // A byte that begins no valid sequence takes one column by itself, so the walk always
        // advances.
        if (length == 0) {
            ++column;
            ++i;
            continue;
        }
        column += DisplayWidth(DecodeUtf8(line, i, length));
        i += length;
    }
    return column + 1;
}

std::string ColumnMap::Caret(int row, int parserColumn) const {
    const std::string line = Line(row);
    const size_t offset = ByteOffset(row, parserColumn);
    std::string caret;
    for (size_t i = 0; i < offset;) {
        if (line[i] == '\t') {
            caret += '\t';
            ++i;
            continue;
        }
        const size_t length = brackenfold::Utf8SequenceLength(line, i);
        if (length == 0) {
            caret += ' ';
            ++i;
            continue;
        }
        // A combining mark adds no blank and a wide character adds two, which keeps the caret
        // under its character.
        caret.append(DisplayWidth(DecodeUtf8(line, i, length)), ' ');
        i += length;
    }
    return caret + '^';
}

}  // namespace brackenfold_check
