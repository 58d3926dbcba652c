// The shape scan follows the XML parser's own reading step by step: where it
// takes a '<' as markup, where quotes, comments, CDATA, declarations and
// unknown nodes end, how entities and (after a UTF-8 declaration or mark)
// multi-byte characters move it on. Any looser reading would let end tags
// hidden where the parser does not see them lower the counted depth. When
// the parser would stop with an error, the scan stops too and accepts: the
// parser reports the error itself.
#include "config/payload_guard.h"

#include <ctype.h>
#include <string.h>

#include <vector>

namespace brackenfold {

namespace {

enum class Encoding { Unknown, Utf8, Legacy };

struct Refusal {};

class ShapeScanner {
  public:
    ShapeScanner(const char* text, int maxDepth, int maxAttributes)
        : text_(text), maxDepth_(maxDepth), maxAttributes_(maxAttributes) {}

    // False when a limit is exceeded; *description then says which.
    bool Scan(std::string* description);

  private:
    struct Open {
        const char* name;
        size_t length;
    };

    bool Utf8() const { return encoding_ == Encoding::Utf8; }

    static bool IsWhiteSpace(char c) {
        return isspace(static_cast<unsigned char>(c)) || c == '\n' || c == '\r';
    }
    static bool IsAlpha(unsigned char c) { return c >= 127 || isalpha(c); }
    static bool IsAlphaNum(unsigned char c) { return c >= 127 || isalnum(c); }
    static bool StartsWith(const char* p, const char* tag) {
        return strncmp(p, tag, strlen(tag)) == 0;
    }
    static bool StartsWithIgnoringCase(const char* p, const char* tag) {
        for (; *tag != 0; ++p, ++tag) {
            if (*p == 0 || tolower(static_cast<unsigned char>(*p)) != *tag) return false;
        }
        return true;
    }
    static int Utf8Length(unsigned char lead) {
        if (lead < 0xC2) return 1;
        if (lead <= 0xDF) return 2;
        if (lead <= 0xEF) return 3;
        if (lead <= 0xF4) return 4;
        return 1;
    }

    const char* SkipWhiteSpace(const char* p) const;
    const char* ReadName(const char* p) const;
    // One character of text or of a quoted value; *decoded gets its first
    // byte when wanted. Null when the parser stops there.
    const char* GetChar(const char* p, char* decoded) const;
    const char* GetEntity(const char* p, char* decoded) const;
    // Reads up to and past endTag; null when the text ends first.
    const char* ReadText(const char* p, bool trim, const char* endTag, std::string* value) const;
    const char* ReadAttribute(const char* p, std::string* value) const;

    const char* Declaration(const char* p, bool* utf8);
    const char* Comment(const char* p) const;
    const char* CData(const char* p) const;
    const char* Unknown(const char* p) const;
    const char* Text(const char* p) const;
    // An element with everything inside it, without recursion.
    const char* Element(const char* p);
    // A node that is not an element; the kind is read from p.
    const char* OtherNode(const char* p);
    bool IsElementStart(const char* p) const;

    const char* const text_;
    const int maxDepth_;
    const int maxAttributes_;
    Encoding encoding_ = Encoding::Unknown;
    std::string* description_ = nullptr;
};

const char* ShapeScanner::SkipWhiteSpace(const char* p) const {
    if (Utf8()) {
        while (*p != 0) {
            const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
            if (u[0] == 0xEF && ((u[1] == 0xBB && u[2] == 0xBF) || (u[1] == 0xBF && u[2] == 0xBE) ||
                                 (u[1] == 0xBF && u[2] == 0xBF))) {
                p += 3;
                continue;
            }
            if (!IsWhiteSpace(*p)) break;
            ++p;
        }
        return p;
    }
    while (*p != 0 && IsWhiteSpace(*p)) ++p;
    return p;
}

const char* ShapeScanner::ReadName(const char* p) const {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == 0 || !(IsAlpha(c) || c == '_')) return nullptr;
    while (*p != 0 && (IsAlphaNum(static_cast<unsigned char>(*p)) || *p == '_' || *p == '-' ||
                       *p == '.' || *p == ':')) {
        ++p;
    }
    return p;
}

const char* ShapeScanner::GetEntity(const char* p, char* decoded) const {
    if (p[1] == '#' && p[2] != 0) {
        // A numeric reference runs to the next ';' wherever it is, and is
        // only taken when every character back to the 'x' or '#' is a digit.
        const bool hex = p[2] == 'x';
        if (hex && p[3] == 0) return nullptr;
        const char* q = strchr(p + (hex ? 3 : 2), ';');
        if (q == nullptr) return nullptr;
        const char* end = q;
        unsigned long value = 0, scale = 1;
        for (--q; *q != (hex ? 'x' : '#'); --q) {
            const unsigned char c = static_cast<unsigned char>(*q);
            unsigned digit;
            if (c >= '0' && c <= '9') {
                digit = c - '0';
            } else if (hex && c >= 'a' && c <= 'f') {
                digit = c - 'a' + 10;
            } else if (hex && c >= 'A' && c <= 'F') {
                digit = c - 'A' + 10;
            } else {
                return nullptr;
            }
            value += scale * digit;
            scale *= hex ? 16 : 10;
        }
        if (decoded != nullptr) *decoded = static_cast<char>(value);
        return end + 1;
    }
    static const struct {
        const char* text;
        char value;
    } Named[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    for (const auto& entity : Named) {
        if (StartsWith(p, entity.text)) {
            if (decoded != nullptr) *decoded = entity.value;
            return p + strlen(entity.text);
        }
    }
    if (decoded != nullptr) *decoded = *p;
    return p + 1;
}

const char* ShapeScanner::GetChar(const char* p, char* decoded) const {
    const int length = Utf8() ? Utf8Length(static_cast<unsigned char>(*p)) : 1;
    if (length == 1) {
        if (*p == '&') return GetEntity(p, decoded);
        if (decoded != nullptr) *decoded = *p;
        return p + 1;
    }
    // The parser steps over the whole sequence whatever its bytes are, a NUL
    // among them too; the texts it reads are padded with NULs so that this
    // never leaves the buffer.
    if (decoded != nullptr) *decoded = *p;
    return p + length;
}

const char* ShapeScanner::ReadText(const char* p, bool trim, const char* endTag,
                                   std::string* value) const {
    if (trim) p = SkipWhiteSpace(p);
    while (p != nullptr && *p != 0 && !StartsWith(p, endTag)) {
        if (trim && IsWhiteSpace(*p)) {
            ++p;
            continue;
        }
        char decoded = 0;
        p = GetChar(p, value != nullptr ? &decoded : nullptr);
        if (value != nullptr && p != nullptr) *value += decoded;
    }
    if (p == nullptr || *p == 0) return nullptr;
    p += strlen(endTag);
    return *p != 0 ? p : nullptr;
}

const char* ShapeScanner::ReadAttribute(const char* p, std::string* value) const {
    p = ReadName(SkipWhiteSpace(p));
    if (p == nullptr || *p == 0) return nullptr;
    p = SkipWhiteSpace(p);
    if (*p != '=') return nullptr;
    p = SkipWhiteSpace(p + 1);
    if (*p == 0) return nullptr;
    if (*p == '\'') return ReadText(p + 1, false, "'", value);
    if (*p == '"') return ReadText(p + 1, false, "\"", value);
    while (*p != 0 && !IsWhiteSpace(*p) && *p != '/' && *p != '>') {
        if (*p == '\'' || *p == '"') return nullptr;
        if (value != nullptr) *value += *p;
        ++p;
    }
    return p;
}

const char* ShapeScanner::Declaration(const char* p, bool* utf8) {
    std::string encoding;
    p += 5;  // "<?xml"
    while (p != nullptr && *p != 0) {
        if (*p == '>') {
            // An empty encoding and "UTF-8" (or "UTF8") both read as UTF-8.
            *utf8 = encoding.empty() || StartsWithIgnoringCase(encoding.c_str(), "utf-8") ||
                    StartsWithIgnoringCase(encoding.c_str(), "utf8");
            return p + 1;
        }
        p = SkipWhiteSpace(p);
        if (StartsWithIgnoringCase(p, "version") || StartsWithIgnoringCase(p, "standalone")) {
            p = ReadAttribute(p, nullptr);
        } else if (StartsWithIgnoringCase(p, "encoding")) {
            encoding.clear();
            p = ReadAttribute(p, &encoding);
        } else {
            while (*p != 0 && *p != '>' && !IsWhiteSpace(*p)) ++p;
        }
    }
    return nullptr;
}

const char* ShapeScanner::Comment(const char* p) const {
    const char* end = strstr(p + 4, "-->");
    return end != nullptr ? end + 3 : p + strlen(p);
}

const char* ShapeScanner::CData(const char* p) const {
    const char* end = strstr(p + 9, "]]>");
    if (end == nullptr || end[3] == 0) return nullptr;
    return end + 3;
}

const char* ShapeScanner::Unknown(const char* p) const {
    const char* end = strchr(p + 1, '>');
    return end != nullptr ? end + 1 : p + strlen(p);
}

const char* ShapeScanner::Text(const char* p) const {
    p = ReadText(p, true, "<", nullptr);
    return p != nullptr ? p - 1 : nullptr;
}

bool ShapeScanner::IsElementStart(const char* p) const {
    return !StartsWithIgnoringCase(p, "<?xml") && !StartsWith(p, "<!") &&
           (IsAlpha(static_cast<unsigned char>(p[1])) || p[1] == '_');
}

const char* ShapeScanner::OtherNode(const char* p) {
    if (StartsWithIgnoringCase(p, "<?xml")) {
        bool utf8 = false;
        return Declaration(p, &utf8);
    }
    if (StartsWith(p, "<!--")) return Comment(p);
    if (StartsWith(p, "<![CDATA[")) return CData(p);
    return Unknown(p);
}

const char* ShapeScanner::Element(const char* p) {
    std::vector<Open> open;
    for (;;) {
        // p is at the '<' of a start tag.
        p = SkipWhiteSpace(p + 1);
        const char* name = p;
        p = ReadName(p);
        if (p == nullptr || *p == 0) return nullptr;
        const size_t nameLength = static_cast<size_t>(p - name);
        int attributes = 0;
        bool hasContent = false;
        for (;;) {
            p = SkipWhiteSpace(p);
            if (*p == 0) return nullptr;
            if (*p == '/') {
                if (p[1] != '>') return nullptr;
                p += 2;
                break;
            }
            if (*p == '>') {
                ++p;
                hasContent = true;
                break;
            }
            if (++attributes > maxAttributes_) {
                *description_ = "Error document refused: more than " +
                                std::to_string(maxAttributes_) + " attributes on one element.";
                throw Refusal();
            }
            p = ReadAttribute(p, nullptr);
            if (p == nullptr || *p == 0) return nullptr;
        }
        if (hasContent) {
            open.push_back({name, nameLength});
            if (open.size() > static_cast<size_t>(maxDepth_)) {
                *description_ = "Error document refused: elements nested deeper than " +
                                std::to_string(maxDepth_) + " levels.";
                throw Refusal();
            }
        }
        // The content of the innermost open element, up to its end tag or
        // to the next child element.
        bool child = false;
        while (!open.empty() && !child) {
            p = SkipWhiteSpace(p);
            while (*p != 0) {
                if (*p != '<') {
                    p = Text(p);
                    if (p == nullptr) return nullptr;
                } else if (StartsWith(p, "</")) {
                    break;
                } else if (IsElementStart(p)) {
                    child = true;
                    break;
                } else {
                    p = OtherNode(p);
                    if (p == nullptr) return nullptr;
                }
                p = SkipWhiteSpace(p);
            }
            if (child) break;
            if (*p == 0) return nullptr;
            const Open& top = open.back();
            if (strncmp(p + 2, top.name, top.length) != 0) return nullptr;
            p = SkipWhiteSpace(p + 2 + top.length);
            if (*p != '>') return nullptr;
            ++p;
            open.pop_back();
        }
        if (!child) return p;
    }
}

bool ShapeScanner::Scan(std::string* description) {
    description_ = description;
    const unsigned char* u = reinterpret_cast<const unsigned char*>(text_);
    if (u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF) encoding_ = Encoding::Utf8;
    try {
        const char* p = SkipWhiteSpace(text_);
        while (p != nullptr && *p == '<') {
            if (IsElementStart(p)) {
                p = Element(p);
            } else if (StartsWithIgnoringCase(p, "<?xml")) {
                bool utf8 = false;
                p = Declaration(p, &utf8);
                // The first declaration of the document settles its encoding.
                if (encoding_ == Encoding::Unknown)
                    encoding_ = utf8 ? Encoding::Utf8 : Encoding::Legacy;
            } else {
                p = OtherNode(p);
            }
            if (p != nullptr) p = SkipWhiteSpace(p);
        }
    } catch (const Refusal&) {
        return false;
    }
    return true;
}

}  // namespace

bool CheckPayloadShape(const char* text, std::string* description) {
    // Exceeding a limit takes more '<' or '=' characters than a shorter text
    // holds, so the everyday small document skips the scan.
    constexpr size_t ShortestRefusable =
        (MaxDocumentDepth < MaxAttributesPerElement ? MaxDocumentDepth : MaxAttributesPerElement) +
        1;
    if (strnlen(text, ShortestRefusable) < ShortestRefusable) return true;
    return CheckDocumentShape(text, MaxDocumentDepth, MaxAttributesPerElement, description);
}

bool CheckDocumentShape(const char* text, int maxDepth, int maxAttributes,
                        std::string* description) {
    return ShapeScanner(text, maxDepth, maxAttributes).Scan(description);
}

}  // namespace brackenfold
