/*
 * Recursive-descent parser that turns one JSON text into a tree of JsonValue nodes. ParseJson
 * clears the result and hands it to a Reader, whose methods share one cursor, at_, and move it
 * forward as they accept input. Value picks a branch from the first character and calls itself for
 * members and elements. A false result passes straight up through the callers, and the tree may
 * then be partly filled.
 */
#include "json_value.h"

#include <ctype.h>
#include <stdlib.h>

namespace brackenfold_test {

namespace {

// Keeps a reference to the text, so the text must outlive the Reader.
class Reader {
  public:
    explicit Reader(const std::string& text) : text_(text) {}

    bool Document(JsonValue* value) {
        if (!Value(value, 0)) return false;
        // Trailing white space is skipped first, so "1 " passes, while "1 2" leaves the cursor
        // short of the end and fails.
        Blank();
        return at_ == text_.size();
    }

  private:
    void Blank() {
        while (at_ < text_.size() && isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
    }
    bool Take(char c) {
        Blank();
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    // Skips no white space itself; Value has already done so. On a mismatch the cursor stays put,
    // which lets the caller try the next word.
    bool Word(const char* word) {
        const std::string w(word);
        if (text_.compare(at_, w.size(), w) != 0) return false;
        at_ += w.size();
        return true;
    }
    // Four hex digits give at most 0xFFFF, so three bytes are enough. For example, 0xE9 takes the
    // second branch and becomes C3 A9.
    static void AppendUtf8(unsigned long code, std::string* out) {
        if (code < 0x80) {
            *out += static_cast<char>(code);
        } else if (code < 0x800) {
            *out += static_cast<char>(0xC0 | (code >> 6));
            *out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            *out += static_cast<char>(0xE0 | (code >> 12));
            *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    bool String(std::string* out) {
        if (!Take('"')) return false;
        while (at_ < text_.size()) {
            const unsigned char c = static_cast<unsigned char>(text_[at_++]);
            if (c == '"') return true;
            // Raw control characters must be written as escapes inside a string.
            if (c < 0x20) return false;
            if (c != '\\') {
                *out += static_cast<char>(c);
                continue;
            }
            if (at_ >= text_.size()) return false;
            const char e = text_[at_++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    *out += e;
                    break;
                case 'b':
                    *out += '\b';
                    break;
                case 'f':
                    *out += '\f';
                    break;
                case 'n':
                    *out += '\n';
                    break;
                case 'r':
                    *out += '\r';
                    break;
                case 't':
                    *out += '\t';
                    break;
                case 'u': {
                    if (at_ + 4 > text_.size()) return false;
                    for (size_t k = 0; k < 4; ++k) {
                        // Checked before the conversion because strtoul would accept a sign or
                        // leading blanks and stop quietly at a bad digit.
                        if (!isxdigit(static_cast<unsigned char>(text_[at_ + k]))) return false;
                    }
                    AppendUtf8(strtoul(text_.substr(at_, 4).c_str(), nullptr, 16), out);
                    at_ += 4;
                    break;
                }
                default:
                    return false;
            }
        }
        return false;
    }
    bool Value(JsonValue* value, int depth) {
        // The outermost value has depth 0, so 65 nested empty arrays parse and a 66th level fails.
        // This bounds the recursion.
        if (depth > 64) return false;
        Blank();
        if (at_ >= text_.size()) return false;
        const char c = text_[at_];
        if (c == '{') {
            ++at_;
            value->Kind = JsonValue::Type::Object;
            if (Take('}')) return true;
            do {
                std::pair<std::string, JsonValue> member;
                if (!String(&member.first) || !Take(':') || !Value(&member.second, depth + 1)) {
                    return false;
                }
                value->Object.push_back(std::move(member));
            } while (Take(','));
            return Take('}');
        }
        if (c == '[') {
            ++at_;
            value->Kind = JsonValue::Type::Array;
            if (Take(']')) return true;
            do {
                // The element is added first and parsed in place. The reference stays valid
                // because the recursion grows only the element's own vectors. After a trailing
                // comma, as in "[1,]", Value meets the bracket and fails.
                value->Array.emplace_back();
                if (!Value(&value->Array.back(), depth + 1)) return false;
            } while (Take(','));
            return Take(']');
        }
        if (c == '"') {
            value->Kind = JsonValue::Type::String;
            return String(&value->String);
        }
        if (Word("true") || Word("false")) {
            value->Kind = JsonValue::Type::Bool;
            // Both words end in "e", so the last four characters decide: "true" matches, while
            // "false" gives "alse".
            value->Bool = text_[at_ - 1] == 'e' && text_.compare(at_ - 4, 4, "true") == 0;
            return true;
        }
        // Kind is already Null, since each value passed in is freshly made.
        if (Word("null")) return true;
        char* end = nullptr;
        const char* start = text_.c_str() + at_;
        // Keeps out forms that strtod would take but JSON does not, such as "nan" or "+1". A lone
        // "-" gets past here, but strtod then consumes nothing and the last line returns false.
        if (c != '-' && !isdigit(static_cast<unsigned char>(c))) return false;
        value->Kind = JsonValue::Type::Number;
        value->Number = strtod(start, &end);
        at_ += static_cast<size_t>(end - start);
        return end != start;
    }

    const std::string& text_;
    size_t at_ = 0;
};

}  // namespace

// With duplicate keys the first one wins. A value that is not an object has no members and yields
// the shared Null, so lookups can be chained without checking each step.
const JsonValue& JsonValue::operator[](const std::string& key) const {
    static const JsonValue none;
    for (const auto& member : Object) {
        if (member.first == key) return member.second;
    }
    return none;
}

bool ParseJson(const std::string& text, JsonValue* value) {
    *value = JsonValue();
    return Reader(text).Document(value);
}

}  // namespace brackenfold_test
