/*
 * Turns trace records into lines of JSON and back, and joins the one or two files of a trace into
 * a single list. To write, a caller asks for the bound of a record, allocates that much and has
 * the line formatted into it by LineWriter, which checks no limits itself. To read, ReadPart cuts
 * a file into lines, ParseTraceRecord turns each into a record through Fields, and a Write that
 * carries its return is split into two records. Formatter and parser have to agree on each key and
 * on when it appears.
 */
#include "tap/trace_format.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <limits>

#include "support/json_text.h"
#include "support/utf8.h"
#include "tap/trace_json.h"

namespace brackenfold_tap {

namespace {

// The two digits of n, from 0 to 99, stand at offset 2 * n, so one division by 100 yields two
// characters: 42 is at offset 84.
const char DigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// value (below 10^8) as its eight digits, zeros first, the first digit in
// the lowest byte (x86 is little-endian): built in a register, since a word
// loaded from smaller stores just made waits for them.
uint64_t EightDigits(uint32_t value) {
    // The last pair of digits goes into the highest 16 bits. For 1234, pair 3 takes "34", pair 2
    // "12" and the other two "00", which reads 00001234 in memory.
    uint64_t word = 0;
    for (int pair = 3; pair >= 0; --pair) {
        uint16_t digits;
        memcpy(&digits, DigitPairs + (value % 100) * 2, sizeof digits);
        word |= static_cast<uint64_t>(digits) << (pair * 16);
        value /= 100;
    }
    return word;
}

// For the pieces after a number's first, where zeros have to stay: 100000005 is "1" and then
// "00000005".
void FormatEightDigits(uint32_t value, char* out) {
    const uint64_t word = EightDigits(value);
    memcpy(out, &word, sizeof word);
}

// value (below 10^8) in as many digits as it takes. Stores eight bytes at
// out whatever the count: the bytes after the digits are left for the line's
// next field to overwrite, which a line's bound leaves room for.
size_t FormatSmall(uint32_t value, char* out) {
    // Most fields of a line (thread, sender, result) are a digit or two.
    if (value < 10) {
        *out = static_cast<char>('0' + value);
        return 1;
    }
    if (value < 100) {
        memcpy(out, DigitPairs + value * 2, 2);
        return 2;
    }
    // Each comparison that holds adds a digit to the three that are certain by now. For 1234 the
    // count is 4, and the shift by 32 bits drops the four leading zeros, so that "1234" comes
    // first in memory with four zero bytes after it.
    const size_t count =
        3 + (value >= 1000) + (value >= 10000) + (value >= 100000) + (value >= 1000000) + (value >= 10000000);
    // The leading zeros are the lowest bytes.
    const uint64_t word = EightDigits(value) >> ((8 - count) * 8);
    memcpy(out, &word, sizeof word);
    return count;
}

// Decimal digits of value at out (at most 20); returns how many. In 32-bit
// pieces of eight digits: a line holds several long integers, and 64-bit
// division is a library call on i386.
size_t FormatUnsigned(uint64_t value, char* out) {
    constexpr uint32_t Eight = 100000000;
    if (value < Eight) return FormatSmall(static_cast<uint32_t>(value), out);
    // The pieces are written from the most significant on, because FormatSmall can store past its
    // digits and the next piece overwrites that. 1234567890123 becomes high 12345 and low
    // 67890123.
    const uint64_t high = value / Eight;
    const uint32_t low = static_cast<uint32_t>(value % Eight);
    size_t count;
    if (high < Eight) {
        count = FormatSmall(static_cast<uint32_t>(high), out);
    } else {
        // Values from 10^16 on take three pieces. The largest, 18446744073709551615, splits into
        // 1844, 67440737 and 09551615, which makes the twenty digits.
        count = FormatSmall(static_cast<uint32_t>(high / Eight), out);
        FormatEightDigits(static_cast<uint32_t>(high % Eight), out + count);
        count += 8;
    }
    FormatEightDigits(low, out + count);
    return count + 8;
}

size_t FormatSigned(int64_t value, char* out) {
    if (value >= 0) return FormatUnsigned(static_cast<uint64_t>(value), out);
    out[0] = '-';
    // Negated as unsigned, which is defined for the lowest int64_t too: its magnitude,
    // 9223372036854775808, does not fit in an int64_t.
    return 1 + FormatUnsigned(0 - static_cast<uint64_t>(value), out + 1);
}


const char Base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";


int Base64Digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    // '=' ends up here as well, so DecodeBase64 refuses padding in any group but the last.
    return -1;
}

// Strict: padded to a multiple of four, no white space, unused bits zero, so
// that every byte string has exactly one spelling.
bool DecodeBase64(const std::string& text, std::string* out) {
    if (text.size() % 4 != 0) return false;
    out->clear();
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // "QQ==" has a padding of 2 and gives one byte; "QUI=" has 1 and gives two.
        const int padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
        // An '=' with a digit after it, as in "QQ=A", also counts as 1 and is refused here.
        if (padding == 1 && text[i + 2] == '=') return false;
        int d[4];
        for (int k = 0; k < 4 - padding; ++k) {
            d[k] = Base64Digit(text[i + k]);
            if (d[k] < 0) return false;
        }
        for (int k = 4 - padding; k < 4; ++k) d[k] = 0;
        const uint32_t v = d[0] << 18 | d[1] << 12 | d[2] << 6 | d[3];
        *out += static_cast<char>(v >> 16);
        if (padding < 2) *out += static_cast<char>((v >> 8) & 0xFF);
        if (padding < 1) *out += static_cast<char>(v & 0xFF);
        // "QQ==" gives v = 0x410000, the byte 0x41 and nothing below it. "QR==" gives 0x411000,
        // the same byte with a stray bit, and is refused as a second spelling. By then out holds
        // decoded bytes, which mean nothing after false.
        if ((padding == 1 && (v & 0xFF) != 0) || (padding == 2 && (v & 0xFFFF) != 0)) return false;
    }
    return true;
}


// Two digits a byte, the high half first, as LineWriter::Hex writes them: "4a" gives 0x4A.
// Upper-case digits and an odd length are refused; an empty text gives an empty string.
bool DecodeHex(const std::string& text, std::string* out) {
    if (text.size() % 2 != 0) return false;
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int v = 0;
        for (size_t k = i; k < i + 2; ++k) {
            const char c = text[k];
            v <<= 4;
            if (c >= '0' && c <= '9') {
                v |= c - '0';
            } else if (c >= 'a' && c <= 'f') {
                v |= c - 'a' + 10;
            } else {
                return false;
            }
        }
        *out += static_cast<char>(v);
    }
    return true;
}





// Writes one line into a buffer sized beforehand for its worst case
// (LineBound), with no check per byte: the formatting of a record is on the
// tap's hot path.
class LineWriter {
  public:
    // The writer neither owns the buffer nor knows where it ends, so the caller has to allocate
    // the bound of the same record first.
    explicit LineWriter(char* start) : At(start) {}

    void Raw(const char* text, size_t count) {
        memcpy(At, text, count);
        At += count;
    }
    // For literals: N counts the terminating zero, which is not written.
    template <size_t N>
    void Raw(const char (&text)[N]) {
        Raw(text, N - 1);
    }
    void Char(char c) { *At++ = c; }
    // The comma comes first, so the object must already hold a field: FormatTraceLine opens a
    // header with "trace", and FormatTraceSeq opens the other lines with "seq". The key is not
    // escaped.
    template <size_t N>
    void Key(const char (&key)[N]) {
        Char(',');
        Char('"');
        Raw(key, N - 1);
        Char('"');
        Char(':');
    }
    template <size_t N>
    void Integer(const char (&key)[N], int64_t value) {
        Key(key);
        At += FormatSigned(value, At);
    }
    template <size_t N>
    void String(const char (&key)[N], std::string_view value) {
        Key(key);
        Char('"');
        // Utf8AsJson puts At back when it refuses value, so the escaped copy starts right after
        // the opening quote. This path allocates and can therefore throw.
        if (!Utf8AsJson(value)) {
            const std::string escaped = brackenfold::JsonEscape(std::string(value));
            Raw(escaped.data(), escaped.size());
        }
        Char('"');
    }
    // "data" when bytes are UTF-8, otherwise "dataBase64".
    void Bytes(std::string_view bytes) {
        // Taken before the key, because bytes that turn out not to be UTF-8 take the key back as
        // well: the rewind drops "data" and whatever Utf8AsJson had stored after it. Empty bytes
        // come out as an empty "data".
        char* const start = At;
        Raw(",\"data\":\"");
        if (Utf8AsJson(bytes)) {
            Char('"');
            return;
        }
        At = start;
        Raw(",\"dataBase64\":\"");
        Base64(bytes);
        Char('"');
    }
    void Hex(std::string_view bytes) {
        static const char digits[] = "0123456789abcdef";
        const unsigned char* in = reinterpret_cast<const unsigned char*>(bytes.data());
        const size_t size = bytes.size();
        size_t i = 0;
        // Zero bytes in runs of eight, as most of a reply record is.
        for (; i + 8 <= size; i += 8) {
            // Loaded with memcpy, since in + i need not be aligned. A block with even one byte
            // that is not zero goes digit by digit.
            uint64_t word;
            memcpy(&word, in + i, sizeof word);
            if (word == 0) {
                memcpy(At, "0000000000000000", 16);
                At += 16;
                continue;
            }
            for (size_t k = i; k < i + 8; ++k) {
                *At++ = digits[in[k] >> 4];
                *At++ = digits[in[k] & 15];
            }
        }
        for (; i < size; ++i) {
            *At++ = digits[in[i] >> 4];
            *At++ = digits[in[i] & 15];
        }
    }

    // The next free byte. Public because the format functions below pass it on as a buffer and
    // advance it by the count that they get back.
    char* At;

  private:
    // The body of a JSON string, as JsonEscape writes it, when bytes are
    // well-formed UTF-8; false, with At where it was, when they are not.
    bool Utf8AsJson(std::string_view bytes) {
        char* const start = At;
        const char* data = bytes.data();
        const size_t size = bytes.size();
        size_t i = 0;
        // Eight bytes at a time while none is a control byte or past ASCII,
        // up to the next '"' or '\\', which gets its backslash; eight bytes
        // are stored at once, the bytes past the quote overwritten next.
        char* out = At;  // a local: stores through At could alias At itself
        while (i + 8 <= size && RareBytes(data + i) == 0) {
            const uint64_t quotes = QuoteBytes(data + i);
            memcpy(out, data + i, 8);
            if (quotes == 0) {
                out += 8;
                i += 8;
                continue;
            }
            // A mark is bit 7 of its byte, so a quote in the third byte is bit 23 and first is 2.
            // Of ab"cdefg the two letters stand, the backslash and the quote overwrite what was
            // stored after them, and i moves by 3 to go on from c.
            const size_t first = static_cast<size_t>(__builtin_ctzll(quotes)) / 8;
            out += first;
            *out++ = '\\';
            *out++ = data[i + first];
            i += first + 1;
        }
        At = out;
        size_t run = i;  // the first byte not yet copied
        // From here on bytes are copied in stretches: run is where the pending one starts, and it
        // is flushed when a byte needs an escape and once more at the end. Well-formed sequences
        // past ASCII stay inside the stretch.
        while (i < size) {
            if (i + 8 <= size) {
                // Straight to the first byte that needs a look of its own.
                const uint64_t special = SpecialBytes(data + i);
                if (special == 0) {
                    i += 8;
                    continue;
                }
                i += static_cast<size_t>(__builtin_ctzll(special)) / 8;
            }
            const unsigned char byte = static_cast<unsigned char>(data[i]);
            // An ordinary byte gets here only among the last seven, where no whole word is left to
            // test.
            if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
                ++i;
                continue;
            }
            if (byte >= 0x80) {
                // One malformed sequence refuses the whole text. What was already stored after
                // start is overwritten by the caller's second attempt.
                const size_t length = brackenfold::Utf8SequenceLength(data, size, i);
                if (length == 0) {
                    At = start;
                    return false;
                }
                i += length;
                continue;
            }
            Raw(data + run, i - run);
            Escape(byte);
            run = ++i;
        }
        Raw(data + run, size - run);
        return true;
    }

    // The masks below mark a byte with its high bit. The lowest set bit is
    // exact (a borrow only marks bytes after a marked one), and the lowest
    // byte is the first: x86 is little-endian.
    static constexpr uint64_t Ones = 0x0101010101010101ull, Highs = 0x8080808080808080ull;

    static uint64_t Word(const char* bytes) {
        static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the first byte is the lowest");
        uint64_t word;
        memcpy(&word, bytes, sizeof word);
        return word;
    }

    // The bytes of word that are byte.
    static uint64_t BytesEqual(uint64_t word, unsigned char byte) {
        // A matching byte becomes zero in difference, and subtracting one sets its high bit;
        // ~difference leaves out bytes whose high bit was set before. A '#' right after a '"'
        // differs by 1 and is marked too, through the borrow, so callers may use only the lowest
        // mark or a comparison with zero.
        const uint64_t difference = word ^ (byte * Ones);
        return (difference - Ones) & ~difference & Highs;
    }

    // The eight bytes at bytes that are '"' or '\\'.
    static uint64_t QuoteBytes(const char* bytes) {
        const uint64_t word = Word(bytes);
        return BytesEqual(word, '"') | BytesEqual(word, '\\');
    }

    // The eight bytes at bytes that are below 0x20, 0x7F or above.
    static uint64_t RareBytes(const char* bytes) {
        const uint64_t word = Word(bytes);
        // Subtracting 0x20 sets the high bit of a control byte: 0x1F becomes 0xFF. 0x80 becomes
        // 0x60 and loses its bit, so word itself is added to the test. 0x7F becomes 0x5F, which
        // neither catches, hence the comparison of its own.
        return (((word - 0x20 * Ones) | word) & Highs) | BytesEqual(word, 0x7F);
    }

    // The eight bytes at bytes that are either.
    static uint64_t SpecialBytes(const char* bytes) { return QuoteBytes(bytes) | RareBytes(bytes); }

    // One byte below 0x80 that a JSON string cannot hold as it is, written
    // as JsonEscape writes it.
    void Escape(unsigned char byte) {
        static const char hex[] = "0123456789ABCDEF";
        *At++ = '\\';
        switch (byte) {
            case '"':
            case '\\':
                *At++ = static_cast<char>(byte);
                return;
            case '\n':
                *At++ = 'n';
                return;
            case '\r':
                *At++ = 'r';
                return;
            case '\t':
                *At++ = 't';
                return;
            case '\b':
                *At++ = 'b';
                return;
            case '\f':
                *At++ = 'f';
                return;
            default:
                Raw("u00");
                *At++ = hex[byte >> 4];
                *At++ = hex[byte & 15];
        }
    }

    void Base64(std::string_view bytes) {
        size_t i = 0;
        for (; i + 3 <= bytes.size(); i += 3) {
            const uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                               static_cast<unsigned char>(bytes[i + 1]) << 8 |
                               static_cast<unsigned char>(bytes[i + 2]);
            *At++ = Base64Alphabet[v >> 18];
            *At++ = Base64Alphabet[(v >> 12) & 63];
            *At++ = Base64Alphabet[(v >> 6) & 63];
            *At++ = Base64Alphabet[v & 63];
        }
        const size_t rest = bytes.size() - i;
        if (rest == 0) return;
        // One byte left over gives two digits and "==", two give three digits and "=". The bits
        // that fill up the last digit are zero, as DecodeBase64 demands: 0x41 becomes "QQ==".
        uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        *At++ = Base64Alphabet[v >> 18];
        *At++ = Base64Alphabet[(v >> 12) & 63];
        *At++ = rest == 2 ? Base64Alphabet[(v >> 6) & 63] : '=';
        *At++ = '=';
    }
};

// The most bytes that a line can take: every byte of a text escaped as
// \u00XX, integers at their longest.
size_t HeaderBound(const TraceRecord& header) {
    return 384 + 6 * (header.Arch.size() + header.Module.size() + header.Zone.size());
}

size_t TailBound(const TraceEntry& entry) {
    // 384 is for keys, quotes and integers: a Write with its return needs 290 at twenty characters
    // an integer. Six per byte of Data also covers base64, where a lone byte takes four
    // characters; Reply is hex, two per byte. A new field has to be counted here, or a line can
    // run past its buffer.
    return 384 + 6 * (entry.Data.size() + entry.Export.size() + entry.Name.size() + entry.Error.size()) +
           2 * entry.Reply.size();
}

size_t LineBound(const TraceRecord& record) {
    if (record.Event == TraceEvent::Header) return HeaderBound(record);
    return TraceSeqBytes + TailBound(EntryOf(record));
}

const char* EventName(TraceEvent event) {
    switch (event) {
        case TraceEvent::Call:
            return "call";
        case TraceEvent::Return:
            return "return";
        case TraceEvent::Message:
            return "message";
        case TraceEvent::File:
            return "file";
        case TraceEvent::Header:
            // With no default case a compiler can warn of a new event that has no name. ParseEvent
            // does not accept "header", as a header line is recognised by its "trace" key.
            break;
    }
    return "header";
}

// Typed access to the parsed object; each records the first problem.
class Fields {
  public:
    // Both are borrowed and have to outlive this object. The first problem survives because
    // callers stop at the first false; Fail itself overwrites what is there.
    Fields(const FlatJsonObject& object, std::string* error) : Object(object), Error(error) {}

    bool Has(const char* key) const { return Object.count(key) != 0; }

    bool String(const char* key, std::string* out) {
        const FlatJsonValue* value = Find(key, FlatJsonValue::Type::String, "a string");
        if (value == nullptr) return false;
        *out = value->Text;
        return true;
    }

    template <typename Int>
    bool Integer(const char* key, Int* out) {
        const FlatJsonValue* value = Find(key, FlatJsonValue::Type::Integer, "an integer");
        if (value == nullptr) return false;
        // The upper limit is compared as unsigned, since the maximum of uint64_t does not fit in
        // an int64_t, and only for positive values, as a negative one would turn huge. For a
        // uint32_t both -1 and 4294967296 are refused.
        if (value->Integer < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
            (value->Integer > 0 &&
             static_cast<uint64_t>(value->Integer) > std::numeric_limits<Int>::max())) {
            return Fail(std::string("\"") + key + "\" is out of range");
        }
        *out = static_cast<Int>(value->Integer);
        return true;
    }

    bool Boolean(const char* key, bool* out) {
        const FlatJsonValue* value = Find(key, FlatJsonValue::Type::Boolean, "true or false");
        if (value == nullptr) return false;
        *out = value->Boolean;
        return true;
    }

    // Exactly one of "data" and "dataBase64".
    bool Bytes(std::string* out) {
        const bool text = Has("data"), base64 = Has("dataBase64");
        if (text && base64) return Fail("both \"data\" and \"dataBase64\"");
        if (text) return String("data", out);
        if (!base64) return Fail("no \"data\" or \"dataBase64\"");
        std::string encoded;
        if (!String("dataBase64", &encoded)) return false;
        if (!DecodeBase64(encoded, out)) return Fail("\"dataBase64\" is not base64");
        return true;
    }

    // Returns false so that a check can report and leave in one statement.
    bool Fail(const std::string& what) {
        *Error = what;
        return false;
    }

  private:
    const FlatJsonValue* Find(const char* key, FlatJsonValue::Type type, const char* what) {
        const auto found = Object.find(key);
        if (found == Object.end()) {
            Fail(std::string("no \"") + key + "\"");
            return nullptr;
        }
        if (found->second.Kind != type) {
            Fail(std::string("\"") + key + "\" is not " + what);
            return nullptr;
        }
        return &found->second;
    }

    const FlatJsonObject& Object;
    std::string* Error;
};

bool ParseHeader(Fields& fields, TraceRecord* record) {
    std::string trace;
    if (!fields.String("trace", &trace)) return false;
    if (trace != "brackenfold") return fields.Fail("not a Brackenfold trace");
    if (!fields.Integer("version", &record->Version)) return false;
    // Checked ahead of the remaining fields, so that a trace of an unknown version is reported as
    // that and not as one that lacks a field.
    if (record->Version < 1 || record->Version > TraceVersion) {
        return fields.Fail("trace version " + std::to_string(record->Version) +
                           " is not known (this reader knows 1 to " + std::to_string(TraceVersion) +
                           ")");
    }
    // Optional, because FormatTraceLine leaves out an empty zone.
    if (fields.Has("zone") && !fields.String("zone", &record->Zone)) return false;
    return fields.String("arch", &record->Arch) && fields.Integer("pid", &record->Pid) &&
           fields.String("module", &record->Module) && fields.Integer("part", &record->Part);
}

bool ParseEvent(Fields& fields, TraceRecord* record) {
    std::string event;
    if (!fields.Integer("seq", &record->Seq) || !fields.Integer("real", &record->RealMicroseconds) ||
        !fields.Integer("mono", &record->MonotonicNanoseconds) ||
        !fields.Integer("thread", &record->Thread) || !fields.String("event", &event)) {
        return false;
    }
    if (event == "call") {
        record->Event = TraceEvent::Call;
        if (!fields.String("export", &record->Export)) return false;
        if (record->Export == "Write") {
            if (!fields.Integer("sender", &record->SenderId) || !fields.Integer("refuse", &record->Refuse) ||
                !fields.Integer("length", &record->Length) || !fields.Bytes(&record->Data)) {
                return false;
            }
            // "took" tells the two forms of a Write apart: without it the return has a line of its
            // own, with it "result" and "reply" must be there too. WithReturn then makes ReadPart
            // split the record.
            if (!fields.Has("took")) return true;
            record->WithReturn = true;
            std::string hex;
            if (!fields.Integer("took", &record->Took) || !fields.Integer("result", &record->Result) ||
                !fields.String("reply", &hex)) {
                return false;
            }
            // The return's time is the call's plus Took, so a negative value would put the return
            // before its call.
            if (record->Took < 0) return fields.Fail("\"took\" is negative");
            if (!DecodeHex(hex, &record->Reply)) return fields.Fail("\"reply\" is not lower-case hex");
            return true;
        }
        if (record->Export == "IOCTL") {
            if (!fields.Integer("command", &record->Command) ||
                !fields.Integer("length", &record->Length)) {
                return false;
            }
            // Only command 2 has its bytes in the trace, the same condition as in FormatTail; for
            // the others the length is all there is.
            return record->Command != 2 || fields.Bytes(&record->Data);
        }
        return true;
    }
    if (event == "return") {
        record->Event = TraceEvent::Return;
        std::string hex;
        if (!fields.String("export", &record->Export) || !fields.Integer("result", &record->Result) ||
            !fields.String("reply", &hex)) {
            return false;
        }
        if (!DecodeHex(hex, &record->Reply)) return fields.Fail("\"reply\" is not lower-case hex");
        return true;
    }
    if (event == "message") {
        record->Event = TraceEvent::Message;
        return fields.Integer("kind", &record->Kind) && fields.Bytes(&record->Data) &&
               fields.Integer("status", &record->Status) &&
               fields.Integer("return", &record->CallbackReturn);
    }
    if (event == "file") {
        record->Event = TraceEvent::File;
        if (!fields.String("name", &record->Name)) return false;
        // The two spellings of the bytes count as one outcome; a line with both passes this count
        // and is refused by Bytes.
        const int outcomes = fields.Has("missing") + fields.Has("error") +
                             (fields.Has("data") || fields.Has("dataBase64"));
        if (outcomes != 1) return fields.Fail("a file record needs one of its bytes, \"missing\" or \"error\"");
        if (fields.Has("missing")) {
            if (!fields.Boolean("missing", &record->Missing)) return false;
            // FormatTail writes the key only as true, so false is not accepted as another way to
            // say that the file exists.
            if (!record->Missing) return fields.Fail("\"missing\" is false");
            return true;
        }
        if (fields.Has("error")) return fields.String("error", &record->Error);
        return fields.Bytes(&record->Data);
    }
    return fields.Fail("an unknown event \"" + event + "\"");
}

bool ReadFile(const std::string& path, std::string* bytes, std::string* error) {
    FILE* file = fopen(path.c_str(), "rbe");
    if (file == nullptr) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) bytes->append(buffer, got);
    const bool failed = ferror(file) != 0;
    // Saved before fclose, which can change errno.
    const int saved = errno;
    fclose(file);
    if (failed) {
        *error = path + ": " + strerror(saved);
        return false;
    }
    return true;
}

// One part: a header first, then events.
bool ReadPart(const std::string& path, std::vector<TraceRecord>* records,
              uint32_t* truncatedLines, std::string* error) {
    std::string bytes;
    if (!ReadFile(path, &bytes, error)) return false;
    size_t start = 0;
    uint32_t lineNumber = 0;
    while (start < bytes.size()) {
        const size_t end = bytes.find('\n', start);
        // Each formatted line ends with a line feed, so a rest without one is a line cut short. It
        // is counted, not parsed, and the records before it are kept.
        if (end == std::string::npos) {
            ++*truncatedLines;
            break;
        }
        ++lineNumber;
        TraceRecord record;
        std::string why;
        if (!ParseTraceRecord(bytes.substr(start, end - start), &record, &why)) {
            *error = path + ":" + std::to_string(lineNumber) + ": " + why;
            return false;
        }
        if ((record.Event == TraceEvent::Header) != (lineNumber == 1)) {
            *error = path + ":" + std::to_string(lineNumber) +
                     (lineNumber == 1 ? ": the first line is not a trace header"
                                      : ": a header inside a part");
            return false;
        }
        if (record.WithReturn) {
            // The Write's return, which its call's line carries.
            TraceRecord back;
            // A joined line stands for two sequence numbers. With Seq 7, a monotonic time of 1000
            // and a Took of 2500, the return gets Seq 8 and 3500, and its real time is 2
            // microseconds later, as the division cuts off the rest.
            back.Event = TraceEvent::Return;
            back.Seq = record.Seq + 1;
            back.MonotonicNanoseconds = record.MonotonicNanoseconds + record.Took;
            back.RealMicroseconds = record.RealMicroseconds + record.Took / 1000;
            back.Thread = record.Thread;
            back.Export = record.Export;
            back.Result = record.Result;
            // Has to happen before record is moved into the list. Without its reply, Took, Result
            // and WithReturn, the call looks like one whose return had its own line.
            back.Reply.swap(record.Reply);
            record.WithReturn = false;
            record.Took = 0;
            record.Result = 0;
            records->push_back(std::move(record));
            records->push_back(std::move(back));
        } else {
            records->push_back(std::move(record));
        }
        start = end + 1;
    }
    return true;
}

// The header of the part at path, when the file exists and its first line is
// one.
bool ReadPartHeader(const std::string& path, TraceRecord* header) {
    FILE* file = fopen(path.c_str(), "rbe");
    if (file == nullptr) return false;
    std::string line;
    int c;
    while ((c = getc(file)) != EOF && c != '\n') line += static_cast<char>(c);
    fclose(file);
    std::string error;
    // A first line that ends at EOF does not count. The reason for a failure is dropped, as to
    // ReadTrace it means only that there is no older part to add.
    return c == '\n' && ParseTraceRecord(line, header, &error) && header->Event == TraceEvent::Header;
}

}  // namespace

namespace {

// Writes from "event" to the closing brace and line feed. Keys and conditions mirror ParseEvent,
// so a change in one needs its match in the other.
void FormatTail(const TraceEntry& record, LineWriter* out) {
    out->Raw(",\"event\":\"");
    const char* event = EventName(record.Event);
    out->Raw(event, strlen(event));
    out->Char('"');
    switch (record.Event) {
        case TraceEvent::Call:
            out->String("export", record.Export);
            if (record.Export == "Write") {
                out->Integer("sender", record.SenderId);
                out->Integer("refuse", record.Refuse);
                out->Integer("length", record.Length);
                out->Bytes(record.Data);
                if (record.WithReturn) {
                    out->Integer("took", record.Took);
                    out->Integer("result", record.Result);
                    out->Raw(",\"reply\":\"");
                    out->Hex(record.Reply);
                    out->Char('"');
                }
            } else if (record.Export == "IOCTL") {
                out->Integer("command", record.Command);
                out->Integer("length", record.Length);
                if (record.Command == 2) out->Bytes(record.Data);
            }
            break;
        case TraceEvent::Return:
            out->String("export", record.Export);
            out->Integer("result", record.Result);
            out->Raw(",\"reply\":\"");
            out->Hex(record.Reply);
            out->Char('"');
            break;
        case TraceEvent::Message:
            out->Integer("kind", record.Kind);
            out->Bytes(record.Data);
            out->Integer("status", record.Status);
            out->Integer("return", record.CallbackReturn);
            break;
        case TraceEvent::File:
            out->String("name", record.Name);
            // Writes one outcome, as ParseEvent demands. A file that was read and is empty falls
            // to the last branch and gets an empty "data".
            if (record.Missing) {
                out->Raw(",\"missing\":true");
            } else if (!record.Error.empty()) {
                out->String("error", record.Error);
            } else {
                out->Bytes(record.Data);
            }
            break;
        case TraceEvent::Header:
            break;
    }
    out->Raw("}\n");
}

}  // namespace

TraceEntry EntryOf(const TraceRecord& record) {
    // Sequence number, times and thread are not part of an entry; they are passed to the format
    // functions on their own. A field forgotten here would be formatted with its default and
    // missed by the bound.
    TraceEntry entry;
    entry.Event = record.Event;
    entry.Export = record.Export;
    entry.SenderId = record.SenderId;
    entry.Refuse = record.Refuse;
    entry.Command = record.Command;
    entry.Length = record.Length;
    entry.Result = record.Result;
    entry.Reply = record.Reply;
    entry.Kind = record.Kind;
    entry.Status = record.Status;
    entry.CallbackReturn = record.CallbackReturn;
    entry.Name = record.Name;
    entry.Missing = record.Missing;
    entry.Error = record.Error;
    entry.Data = record.Data;
    entry.WithReturn = record.WithReturn;
    entry.Took = record.Took;
    return entry;
}

size_t FormatTraceSeq(uint64_t seq, char* buffer) {
    // Takes at most 27 bytes: seven of text and twenty digits.
    LineWriter out(buffer);
    out.Raw("{\"seq\":");
    out.At += FormatUnsigned(seq, out.At);
    return static_cast<size_t>(out.At - buffer);
}

size_t TraceTailBound(const TraceEntry& entry) { return TailBound(entry); }

size_t FormatTraceTail(const TraceEntry& entry, int64_t realMicroseconds, int64_t monotonicNanoseconds,
                       uint32_t thread, char* buffer) {
    // Starts with a comma, as it continues what FormatTraceSeq wrote. Nothing in it depends on the
    // sequence number, so the two can be formatted apart.
    LineWriter out(buffer);
    out.Integer("real", realMicroseconds);
    out.Integer("mono", monotonicNanoseconds);
    out.Integer("thread", thread);
    FormatTail(entry, &out);
    return static_cast<size_t>(out.At - buffer);
}

size_t TraceLineBound(const TraceRecord& record) { return LineBound(record); }

size_t FormatTraceLine(const TraceRecord& record, char* buffer) {
    LineWriter out(buffer);
    if (record.Event == TraceEvent::Header) {
        out.Raw("{\"trace\":\"brackenfold\"");
        out.Integer("version", record.Version);
        out.String("arch", record.Arch);
        out.Integer("pid", record.Pid);
        out.String("module", record.Module);
        out.Integer("part", record.Part);
        if (!record.Zone.empty()) out.String("zone", record.Zone);
        out.Raw("}\n");
    } else {
        // The number goes before the tail: for 1234 FormatSmall also stores four zero bytes after
        // the digits, which would destroy a tail that was already there.
        out.At += FormatTraceSeq(record.Seq, out.At);
        out.At += FormatTraceTail(EntryOf(record), record.RealMicroseconds, record.MonotonicNanoseconds,
                                  record.Thread, out.At);
    }
    return static_cast<size_t>(out.At - buffer);
}

std::string FormatTraceRecord(const TraceRecord& record) {
    // Sized for the worst case first, because LineWriter cannot grow the string, then cut to the
    // bytes written.
    std::string line(LineBound(record), '\0');
    line.resize(FormatTraceLine(record, &line[0]));
    return line;
}

bool ParseTraceRecord(const std::string& line, TraceRecord* record, std::string* error) {
    FlatJsonObject object;
    // A line that does not parse as JSON leaves record as it was. After this it is reset, so no
    // field of an earlier line survives, and a later failure leaves it partly filled.
    if (!ParseFlatJson(line, &object, error)) return false;
    *record = TraceRecord();
    Fields fields(object, error);
    if (fields.Has("trace")) {
        record->Event = TraceEvent::Header;
        return ParseHeader(fields, record);
    }
    return ParseEvent(fields, record);
}

bool ReadTrace(const std::string& path, std::vector<TraceRecord>* records,
               uint32_t* truncatedLines, std::string* error) {
    records->clear();
    *truncatedLines = 0;
    std::vector<TraceRecord> newer;
    uint32_t newerTruncated = 0;
    // The newer part is read first, since its header tells which older one belongs to it.
    if (!ReadPart(path, &newer, &newerTruncated, error)) return false;
    // At most two files make up the result. When the newer header says part 3, the older one has
    // to say part 2 with the same pid; part 1 has none before it.
    const std::string olderPath = path + ".1";
    TraceRecord olderHeader;
    // An older part that another run left (or none at all) is not part of
    // this trace; one of this run that does not parse is an error.
    if (!newer.empty() && newer.front().Part > 1 && ReadPartHeader(olderPath, &olderHeader) &&
        olderHeader.Pid == newer.front().Pid && olderHeader.Part + 1 == newer.front().Part) {
        if (!ReadPart(olderPath, records, truncatedLines, error)) return false;
    }
    // The older records are already in the list, so the newer ones go behind them, moved to spare
    // a copy of their payloads.
    records->insert(records->end(), std::make_move_iterator(newer.begin()),
                    std::make_move_iterator(newer.end()));
    *truncatedLines += newerTruncated;
    return true;
}

}  // namespace brackenfold_tap
