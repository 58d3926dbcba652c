/*
 * Parses one line of text as a single flat JSON object by recursive descent, moving one cursor
 * forward through it. The object parser alternates between keys and values, hands each value to a
 * routine chosen by its first byte, and stores the pair in the caller's map. Every routine returns
 * false as soon as something is refused, and the callers pass that straight up, so the first error
 * stops the parse and is the one reported. Pairs stored before a refusal stay in the map.
 */
#include "tap/trace_json.h"

#include <limits>

namespace brackenfold_tap {

namespace {

// Serves one parse: At only starts at 0 on construction. Text is held by reference and must
// outlive the reader. At never passes Text.size(), which the compare calls below rely on, since
// std::string::compare throws for a position beyond the end.
class Reader {
  public:
    Reader(const std::string& text, std::string* error) : Text(text), Error(error) {}

    bool ParseObject(FlatJsonObject* object) {
        SkipSpace();
        if (!Expect('{')) return false;
        SkipSpace();
        if (Peek() == '}') {
            ++At;
        } else {
            for (;;) {
                SkipSpace();
                // Kept so that a duplicate is reported at its key and not after its value: in
                // {"a":1,"a":2} the message names byte 8, the second key's opening quote.
                const size_t keyAt = At;
                std::string key;
                if (Peek() != '"') return Fail("a key (a string) expected");
                if (!ParseString(&key)) return false;
                SkipSpace();
                if (!Expect(':')) return false;
                SkipSpace();
                FlatJsonValue value;
                if (!ParseValue(&value)) return false;
                if (!object->emplace(key, value).second) {
                    At = keyAt;
                    return Fail("the key \"" + key + "\" appears twice");
                }
                SkipSpace();
                // After a comma the loop demands another key, so a trailing comma as in {"a":1,}
                // is refused.
                if (Peek() == ',') {
                    ++At;
                    continue;
                }
                if (!Expect('}')) return false;
                break;
            }
        }
        SkipSpace();
        if (At != Text.size()) return Fail("bytes after the object");
        return true;
    }

  private:
    // The cast keeps bytes from 0x80 up non-negative, so -1 can only mean the end of the text,
    // even next to a 0xFF byte.
    int Peek() const { return At < Text.size() ? static_cast<unsigned char>(Text[At]) : -1; }

    void SkipSpace() {
        while (At < Text.size() &&
               (Text[At] == ' ' || Text[At] == '\t' || Text[At] == '\r' || Text[At] == '\n')) {
            ++At;
        }
    }

    // Returns false so that callers can return its result directly. The position is At counted
    // from 1; a caller that has already read past the culprit moves At back first.
    bool Fail(const std::string& what) {
        *Error = what + " at byte " + std::to_string(At + 1);
        return false;
    }

    bool Expect(char c) {
        if (Peek() != static_cast<unsigned char>(c)) {
            return Fail(At < Text.size() ? std::string("'") + c + "' expected"
                                         : std::string("'") + c + "' expected, the line ends");
        }
        ++At;
        return true;
    }

    bool ParseValue(FlatJsonValue* value) {
        const int c = Peek();
        if (c == '"') {
            value->Kind = FlatJsonValue::Type::String;
            return ParseString(&value->Text);
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            value->Kind = FlatJsonValue::Type::Integer;
            return ParseInteger(&value->Integer);
        }
        if (Text.compare(At, 4, "true") == 0) {
            value->Kind = FlatJsonValue::Type::Boolean;
            value->Boolean = true;
            At += 4;
            return true;
        }
        if (Text.compare(At, 5, "false") == 0) {
            value->Kind = FlatJsonValue::Type::Boolean;
            value->Boolean = false;
            At += 5;
            return true;
        }
        if (c == '{' || c == '[') return Fail("a nested value");
        if (Text.compare(At, 4, "null") == 0) return Fail("null");
        return Fail("a value expected");
    }

    // Takes an optional minus and decimal digits; "-0" gives 0, "01" is refused.
    bool ParseInteger(int64_t* out) {
        const bool negative = Peek() == '-';
        if (negative) ++At;
        if (Peek() < '0' || Peek() > '9') return Fail("a digit expected");
        if (Peek() == '0' && At + 1 < Text.size() && Text[At + 1] >= '0' && Text[At + 1] <= '9') {
            return Fail("a number with a leading zero");
        }
        // Accumulated as a negative number so that INT64_MIN fits.
        int64_t value = 0;
        const int64_t lowest = std::numeric_limits<int64_t>::min();
        while (Peek() >= '0' && Peek() <= '9') {
            const int digit = Peek() - '0';
            // Tests before multiplying, as signed overflow is undefined. With value at
            // -922337203685477580, digit 8 passes and gives exactly INT64_MIN; digit 9 makes the
            // limit -922337203685477579 and is refused.
            if (value < (lowest + digit) / 10) return Fail("a number out of range");
            value = value * 10 - digit;
            ++At;
        }
        if (Peek() == '.' || Peek() == 'e' || Peek() == 'E') return Fail("a number that is not an integer");
        if (!negative) {
            // 9223372036854775808 without a minus arrives here as INT64_MIN, whose negation does
            // not fit.
            if (value == lowest) return Fail("a number out of range");
            value = -value;
        }
        *out = value;
        return true;
    }

    // Leaves At after the fourth digit on success, which the callers' steps back by 6 count on.
    bool ParseHex4(uint32_t* out) {
        if (At + 4 > Text.size()) return Fail("four hex digits expected after \\u");
        uint32_t value = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = Text[At];
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= c - '0';
            } else if (c >= 'a' && c <= 'f') {
                value |= c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                value |= c - 'A' + 10;
            } else {
                return Fail("four hex digits expected after \\u");
            }
            ++At;
        }
        *out = value;
        return true;
    }

    // Expects a code up to 0x10FFFF that is no surrogate; ParseString ensures both. For example,
    // 0xE9 becomes C3 A9 and 0x20AC becomes E2 82 AC.
    static void AppendUtf8(uint32_t code, std::string* out) {
        if (code < 0x80) {
            *out += static_cast<char>(code);
        } else if (code < 0x800) {
            *out += static_cast<char>(0xC0 | (code >> 6));
            *out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            *out += static_cast<char>(0xE0 | (code >> 12));
            *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            *out += static_cast<char>(0xF0 | (code >> 18));
            *out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // Must be called with At on the opening quote. Appends to *out without clearing it, so callers
    // pass an empty string.
    bool ParseString(std::string* out) {
        ++At;  // the opening quote
        for (;;) {
            if (At >= Text.size()) return Fail("a string without its closing quote");
            const unsigned char c = static_cast<unsigned char>(Text[At]);
            if (c == '"') {
                ++At;
                return true;
            }
            if (c < 0x20) return Fail("a control character inside a string");
            if (c != '\\') {
                *out += static_cast<char>(c);
                ++At;
                continue;
            }
            ++At;
            if (At >= Text.size()) return Fail("a string without its closing quote");
            const char escape = Text[At++];
            switch (escape) {
                case '"':
                    *out += '"';
                    break;
                case '\\':
                    *out += '\\';
                    break;
                case '/':
                    *out += '/';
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
                    uint32_t code = 0;
                    if (!ParseHex4(&code)) return false;
                    if (code >= 0xDC00 && code <= 0xDFFF) {
                        // Back over the backslash, the u and four digits, so the error points at
                        // the escape's start.
                        At -= 6;
                        return Fail("a low surrogate without its high surrogate");
                    }
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        if (Text.compare(At, 2, "\\u") != 0) {
                            return Fail("a high surrogate without its low surrogate");
                        }
                        At += 2;
                        uint32_t low = 0;
                        if (!ParseHex4(&low)) return false;
                        if (low < 0xDC00 || low > 0xDFFF) {
                            At -= 6;
                            return Fail("a high surrogate without its low surrogate");
                        }
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    }
                    AppendUtf8(code, out);
                    break;
                }
                default:
                    At -= 2;
                    return Fail(std::string("an unknown escape \\") + escape);
            }
        }
    }

    const std::string& Text;
    std::string* Error;
    size_t At = 0;
};

}  // namespace

bool ParseFlatJson(const std::string& text, FlatJsonObject* object, std::string* error) {
    // Entries left from an earlier line would otherwise be taken for duplicate keys.
    object->clear();
    return Reader(text, error).ParseObject(object);
}

}  // namespace brackenfold_tap
