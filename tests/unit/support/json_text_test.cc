// The JSON string escape shared by the stand-in host and the check: whatever
// the bytes, the result is a valid JSON string body that reads back as the
// text, each byte that is not well-formed UTF-8 as the Latin-1 character of
// that value.
#include "support/json_text.h"

#include <ctype.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace brackenfold {
namespace {

// Length of the well-formed UTF-8 sequence at text[i] by the table of RFC
// 3629, or 0: written apart from the code under test.
size_t StrictUtf8Length(const std::string& text, size_t i) {
    const auto at = [&](size_t k) -> unsigned {
        return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0x100;
    };
    const auto in = [](unsigned byte, unsigned low, unsigned high) {
        return byte >= low && byte <= high;
    };
    const unsigned lead = at(0);
    if (lead < 0x80) return 1;
    if (in(lead, 0xC2, 0xDF)) return in(at(1), 0x80, 0xBF) ? 2 : 0;
    if (lead == 0xE0) return in(at(1), 0xA0, 0xBF) && in(at(2), 0x80, 0xBF) ? 3 : 0;
    if (in(lead, 0xE1, 0xEC) || in(lead, 0xEE, 0xEF)) {
        return in(at(1), 0x80, 0xBF) && in(at(2), 0x80, 0xBF) ? 3 : 0;
    }
    if (lead == 0xED) return in(at(1), 0x80, 0x9F) && in(at(2), 0x80, 0xBF) ? 3 : 0;
    if (lead == 0xF0) {
        return in(at(1), 0x90, 0xBF) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
    }
    if (in(lead, 0xF1, 0xF3)) {
        return in(at(1), 0x80, 0xBF) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
    }
    if (lead == 0xF4) {
        return in(at(1), 0x80, 0x8F) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

uint32_t DecodeUtf8(const std::string& text, size_t i, size_t length) {
    static const unsigned LeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    uint32_t value = static_cast<unsigned char>(text[i]) & LeadBits[length];
    for (size_t k = 1; k < length; ++k) value = value << 6 | (text[i + k] & 0x3F);
    return value;
}

// Reads body as the inside of a JSON string (RFC 8259): no raw control
// character, quote or lone backslash, only the escapes JSON has, raw bytes
// well-formed UTF-8. The code points, or false when it is not valid.
bool ReadJsonBody(const std::string& body, std::vector<uint32_t>* points) {
    for (size_t i = 0; i < body.size();) {
        const unsigned char byte = static_cast<unsigned char>(body[i]);
        if (byte < 0x20 || byte == '"') return false;
        if (byte != '\\') {
            const size_t length = StrictUtf8Length(body, i);
            if (length == 0) return false;
            points->push_back(DecodeUtf8(body, i, length));
            i += length;
            continue;
        }
        if (i + 1 >= body.size()) return false;
        const char escape = body[i + 1];
        const std::string simple = "\"\\/bfnrt";
        const std::string meant = "\"\\/\b\f\n\r\t";
        if (simple.find(escape) != std::string::npos) {
            points->push_back(static_cast<unsigned char>(meant[simple.find(escape)]));
            i += 2;
            continue;
        }
        if (escape != 'u' || i + 6 > body.size()) return false;
        unsigned value = 0;
        for (size_t k = i + 2; k < i + 6; ++k) {
            const char hex = body[k];
            if (!isxdigit(static_cast<unsigned char>(hex))) return false;
            value =
                value * 16 +
                (isdigit(static_cast<unsigned char>(hex)) ? hex - '0' : (hex | 0x20) - 'a' + 10);
        }
        // JsonEscape writes no surrogate pairs: a lone surrogate is no character.
        if (value >= 0xD800 && value <= 0xDFFF) return false;
        points->push_back(value);
        i += 6;
    }
    return true;
}

std::string Hex(const std::string& bytes) {
    std::string text;
    for (char c : bytes) {
        char one[8];
        snprintf(one, sizeof one, "%02X ", static_cast<unsigned char>(c));
        text += one;
    }
    return text;
}

TEST(JsonTextTest, EveryControlByteIsEscaped) {
    for (int byte = 0; byte < 0x80; ++byte) {
        const bool control = byte < 0x20 || byte == 0x7F;
        if (!control && byte != '"' && byte != '\\') continue;
        SCOPED_TRACE(byte);
        // Alone and between other text.
        for (const std::string& text : {std::string(1, static_cast<char>(byte)),
                                        "a" + std::string(1, static_cast<char>(byte)) + "b"}) {
            std::vector<uint32_t> points;
            ASSERT_TRUE(ReadJsonBody(JsonEscape(text), &points)) << JsonEscape(text);
            std::vector<uint32_t> expected;
            for (char c : text) expected.push_back(static_cast<unsigned char>(c));
            EXPECT_EQ(points, expected) << JsonEscape(text);
        }
    }
    EXPECT_EQ(JsonEscape("\f\b\n\r\t"), "\\f\\b\\n\\r\\t");
    EXPECT_EQ(JsonEscape(std::string("\0\x1F\x7F", 3)), "\\u0000\\u001F\\u007F");
}

// Malformed and cut-short sequences: each of their bytes becomes its own
// Latin-1 character, and the text around them is kept as it is.
TEST(JsonTextTest, MalformedUtf8BecomesLatin1) {
    struct Case {
        const char* what;
        std::string bytes;
        bool wellFormed;  // read back as the same code points
    };
    const Case cases[] = {
        {"two bytes", "\xC3\xA9", true},
        {"three bytes", "\xE2\x82\xAC", true},
        {"four bytes", "\xF0\x9F\x98\x80", true},
        {"the last code point", "\xF4\x8F\xBF\xBF", true},
        {"a lone continuation byte", "\x80", false},
        {"a lead byte at the end", "\xC3", false},
        {"three bytes cut after two", "\xE2\x82", false},
        {"three bytes cut after one", "\xE2", false},
        {"four bytes cut after three", "\xF0\x9F\x98", false},
        {"four bytes cut after two", "\xF0\x9F", false},
        {"a lead byte before ASCII", "\xC3(", false},
        {"three bytes broken by ASCII", "\xE2\x82(", false},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong NUL", "\xC0\x80", false},
        {"overlong three bytes", "\xE0\x80\xAF", false},
        {"overlong four bytes", "\xF0\x80\x80\xAF", false},
        {"a surrogate", "\xED\xA0\x80", false},
        {"the last surrogate", "\xED\xBF\xBF", false},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", false},
        {"F5", "\xF5\x80\x80\x80", false},
        {"FE and FF", "\xFE\xFF", false},
        {"five bytes", "\xF8\x88\x80\x80\x80", false},
        {"two leads", "\xC3\xC3\xA9", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + Hex(c.bytes));
        for (const std::string& around : {std::string(), std::string("x")}) {
            const std::string text = around + c.bytes + around;
            std::vector<uint32_t> points;
            ASSERT_TRUE(ReadJsonBody(JsonEscape(text), &points)) << JsonEscape(text);
            std::vector<uint32_t> expected;
            for (size_t i = 0; i < text.size();) {
                const size_t length = StrictUtf8Length(text, i);
                if (length == 0) {
                    expected.push_back(static_cast<unsigned char>(text[i++]));
                } else {
                    expected.push_back(DecodeUtf8(text, i, length));
                    i += length;
                }
            }
            EXPECT_EQ(points, expected) << JsonEscape(text);
            if (!c.wellFormed) {
                EXPECT_NE(JsonEscape(text).find("\\u00"), std::string::npos);
            }
        }
    }
}

}  // namespace
}  // namespace brackenfold
