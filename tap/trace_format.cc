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

const char Base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool IsUtf8(const std::string& bytes) {
    for (size_t i = 0; i < bytes.size();) {
        const size_t length = brackenfold::Utf8SequenceLength(bytes, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

void AppendBase64(const std::string& bytes, std::string* out) {
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        *out += Base64Alphabet[v >> 18];
        *out += Base64Alphabet[(v >> 12) & 63];
        *out += Base64Alphabet[(v >> 6) & 63];
        *out += Base64Alphabet[v & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest == 0) return;
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    *out += Base64Alphabet[v >> 18];
    *out += Base64Alphabet[(v >> 12) & 63];
    *out += rest == 2 ? Base64Alphabet[(v >> 6) & 63] : '=';
    *out += '=';
}

int Base64Digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Strict: padded to a multiple of four, no white space, unused bits zero, so
// that every byte string has exactly one spelling.
bool DecodeBase64(const std::string& text, std::string* out) {
    if (text.size() % 4 != 0) return false;
    out->clear();
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const int padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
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
        if ((padding == 1 && (v & 0xFF) != 0) || (padding == 2 && (v & 0xFFFF) != 0)) return false;
    }
    return true;
}

void AppendHex(const std::string& bytes, std::string* out) {
    static const char digits[] = "0123456789abcdef";
    for (const char c : bytes) {
        *out += digits[static_cast<unsigned char>(c) >> 4];
        *out += digits[static_cast<unsigned char>(c) & 15];
    }
}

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

void AppendKey(const char* key, std::string* out) {
    *out += ",\"";
    *out += key;
    *out += "\":";
}

void AppendString(const char* key, const std::string& value, std::string* out) {
    AppendKey(key, out);
    *out += '"';
    *out += brackenfold::JsonEscape(value);
    *out += '"';
}

void AppendInteger(const char* key, int64_t value, std::string* out) {
    AppendKey(key, out);
    *out += std::to_string(value);
}

void AppendBytes(const std::string& bytes, std::string* out) {
    if (IsUtf8(bytes)) {
        AppendString("data", bytes, out);
    } else {
        AppendKey("dataBase64", out);
        *out += '"';
        AppendBase64(bytes, out);
        *out += '"';
    }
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
            break;
    }
    return "header";
}

// Typed access to the parsed object; each records the first problem.
class Fields {
  public:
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
    if (record->Version != TraceVersion) {
        return fields.Fail("trace version " + std::to_string(record->Version) +
                           " is not known (this reader knows " + std::to_string(TraceVersion) +
                           ")");
    }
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
            return fields.Integer("sender", &record->SenderId) &&
                   fields.Integer("refuse", &record->Refuse) &&
                   fields.Integer("length", &record->Length) && fields.Bytes(&record->Data);
        }
        if (record->Export == "IOCTL") {
            if (!fields.Integer("command", &record->Command) ||
                !fields.Integer("length", &record->Length)) {
                return false;
            }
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
        const int outcomes = fields.Has("missing") + fields.Has("error") +
                             (fields.Has("data") || fields.Has("dataBase64"));
        if (outcomes != 1) return fields.Fail("a file record needs one of its bytes, \"missing\" or \"error\"");
        if (fields.Has("missing")) {
            if (!fields.Boolean("missing", &record->Missing)) return false;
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
        records->push_back(std::move(record));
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
    return c == '\n' && ParseTraceRecord(line, header, &error) && header->Event == TraceEvent::Header;
}

}  // namespace

size_t FormatTraceStamp(uint64_t seq, int64_t realMicroseconds, int64_t monotonicNanoseconds,
                        uint32_t thread, char* buffer) {
    const int length = snprintf(buffer, TraceStampBytes,
                                "{\"seq\":%llu,\"real\":%lld,\"mono\":%lld,\"thread\":%lu",
                                static_cast<unsigned long long>(seq),
                                static_cast<long long>(realMicroseconds),
                                static_cast<long long>(monotonicNanoseconds),
                                static_cast<unsigned long>(thread));
    return length < 0 ? 0 : static_cast<size_t>(length);
}

std::string FormatTraceRecordTail(const TraceRecord& record) {
    std::string out;
    out.reserve(96 + record.Data.size() + record.Data.size() / 8 + 2 * record.Reply.size());
    AppendString("event", EventName(record.Event), &out);
    switch (record.Event) {
        case TraceEvent::Call:
            AppendString("export", record.Export, &out);
            if (record.Export == "Write") {
                AppendInteger("sender", record.SenderId, &out);
                AppendInteger("refuse", record.Refuse, &out);
                AppendInteger("length", record.Length, &out);
                AppendBytes(record.Data, &out);
            } else if (record.Export == "IOCTL") {
                AppendInteger("command", record.Command, &out);
                AppendInteger("length", record.Length, &out);
                if (record.Command == 2) AppendBytes(record.Data, &out);
            }
            break;
        case TraceEvent::Return:
            AppendString("export", record.Export, &out);
            AppendInteger("result", record.Result, &out);
            AppendKey("reply", &out);
            out += '"';
            AppendHex(record.Reply, &out);
            out += '"';
            break;
        case TraceEvent::Message:
            AppendInteger("kind", record.Kind, &out);
            AppendBytes(record.Data, &out);
            AppendInteger("status", record.Status, &out);
            AppendInteger("return", record.CallbackReturn, &out);
            break;
        case TraceEvent::File:
            AppendString("name", record.Name, &out);
            if (record.Missing) {
                out += ",\"missing\":true";
            } else if (!record.Error.empty()) {
                AppendString("error", record.Error, &out);
            } else {
                AppendBytes(record.Data, &out);
            }
            break;
        case TraceEvent::Header:
            break;
    }
    out += "}\n";
    return out;
}

std::string FormatTraceRecord(const TraceRecord& record) {
    if (record.Event == TraceEvent::Header) {
        std::string out = "{\"trace\":\"brackenfold\"";
        AppendInteger("version", record.Version, &out);
        AppendString("arch", record.Arch, &out);
        AppendInteger("pid", record.Pid, &out);
        AppendString("module", record.Module, &out);
        AppendInteger("part", record.Part, &out);
        out += "}\n";
        return out;
    }
    char stamp[TraceStampBytes];
    const size_t length = FormatTraceStamp(record.Seq, record.RealMicroseconds,
                                           record.MonotonicNanoseconds, record.Thread, stamp);
    return std::string(stamp, length) + FormatTraceRecordTail(record);
}

bool ParseTraceRecord(const std::string& line, TraceRecord* record, std::string* error) {
    FlatJsonObject object;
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
    if (!ReadPart(path, &newer, &newerTruncated, error)) return false;
    const std::string olderPath = path + ".1";
    TraceRecord olderHeader;
    // An older part that another run left (or none at all) is not part of
    // this trace; one of this run that does not parse is an error.
    if (!newer.empty() && newer.front().Part > 1 && ReadPartHeader(olderPath, &olderHeader) &&
        olderHeader.Pid == newer.front().Pid && olderHeader.Part + 1 == newer.front().Part) {
        if (!ReadPart(olderPath, records, truncatedLines, error)) return false;
    }
    records->insert(records->end(), std::make_move_iterator(newer.begin()),
                    std::make_move_iterator(newer.end()));
    *truncatedLines += newerTruncated;
    return true;
}

}  // namespace brackenfold_tap
