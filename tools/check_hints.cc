#include "tools/check_hints.h"

#include <tinyxml.h>

#include <algorithm>

#include "tools/check_format.h"

namespace brackenfold_check {

namespace {

constexpr size_t ExcerptLimit = 24;

// At most ExcerptLimit bytes of text from at, to the end of its line, never
// cut inside a UTF-8 sequence, quoted and escaped.
std::string Excerpt(const std::string& text, size_t at) {
    size_t end = std::min(text.find('\n', at), text.size());
    bool cut = false;
    if (end - at > ExcerptLimit) {
        end = at + ExcerptLimit;
        while (end > at && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        cut = true;
    }
    return Quoted(text.substr(at, end - at) + (cut ? "..." : ""));
}

bool IsParserWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Text in UTF-16 or UTF-32 starts with a byte-order mark that the parser
// does not know, or has a NUL byte beside each of its first characters.
bool LooksWide(const std::string& bytes) {
    if (bytes.compare(0, 2, "\xFF\xFE") == 0 || bytes.compare(0, 2, "\xFE\xFF") == 0) return true;
    if (bytes.size() < 4) return false;
    const auto nul = [&bytes](size_t i) { return bytes[i] == '\0'; };
    return (!nul(0) && nul(1) && !nul(2) && nul(3)) || (nul(0) && !nul(1) && nul(2) && !nul(3));
}

}  // namespace

std::string NotXmlHint(const std::string& bytes, const std::string& text,
                       const TiXmlDocument& document, const ColumnMap& columns) {
    if (document.RootElement() != nullptr) return "";
    if (bytes.empty()) return "the file is empty";
    if (LooksWide(bytes)) {
        return "not an XML document that the parser reads: it is UTF-16 or UTF-32 text, with a "
               "byte-order mark or NUL bytes between its characters, and the parser stops at the "
               "first NUL; save it as UTF-8";
    }
    size_t first = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    while (first < text.size() && IsParserWhiteSpace(text[first])) ++first;
    if (text.empty()) return "the file starts with a NUL byte: the parser reads nothing after it";
    if (first == text.size()) {
        return bytes.find('\0') != std::string::npos
                   ? "the file holds only white space before a NUL byte, where the parser stops"
                   : "the file holds only white space";
    }
    if (text[first] != '<') {
        const bool json = text[first] == '{' || text[first] == '[';
        return "not an XML document: it starts with " + Excerpt(text, first) +
               (json ? ", like JSON," : ",") + " not with \"<\"";
    }
    // Markup that begins with neither a letter nor "!" or "?" is no XML at
    // all; the parser keeps it as something it does not know.
    for (const TiXmlNode* node = document.FirstChild(); node != nullptr;
         node = node->NextSibling()) {
        const TiXmlUnknown* unknown = node->ToUnknown();
        if (unknown == nullptr) continue;
        const std::string& value = unknown->ValueStr();
        if (!value.empty() && (value[0] == '!' || value[0] == '?')) continue;
        const int row = unknown->Row();
        const size_t offset = columns.ByteOffset(row, unknown->Column());
        const std::string line = columns.Line(row);
        const size_t close = line.find('>', offset);
        const std::string markup =
            line.substr(offset, close == std::string::npos ? ExcerptLimit : close + 1 - offset);
        return "not an XML document: the parser passes over " + Quoted(markup) +
               " as markup that it does not know and finds no element";
    }
    return "";
}

}  // namespace brackenfold_check
