// The trace's lines: every record formats to one line that parses back to
// the same record, bytes exact whichever way they are written; malformed
// lines are refused with their reason, and ReadTrace names the file and the
// line, leaves out a torn last line and joins the two parts of one run.
#include "tap/trace_format.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/json_text.h"
#include "tap/trace_json.h"
#include "tests/temporary_folder.h"

namespace brackenfold_tap {
namespace {

// Builds the fields that records other than headers share. The times are fixed and shifted by seq
// % 1000, so a record can be predicted exactly: seq 5 gives a real time ending in 123461. The
// remainder also keeps the largest seq from pushing the times out of range.
TraceRecord Event(TraceEvent event, uint64_t seq) {
    TraceRecord record;
    record.Event = event;
    record.Seq = seq;
    record.RealMicroseconds = 1798200000123456 + static_cast<int64_t>(seq % 1000);
    record.MonotonicNanoseconds = 9876543210987 + static_cast<int64_t>(seq % 1000);
    record.Thread = 3;
    return record;
}

// Leaves Version at the default of TraceRecord, which the test of the field order expects to be
// written as 2.
TraceRecord Header(int64_t pid, uint32_t part) {
    TraceRecord record;
    record.Event = TraceEvent::Header;
    record.Arch = "i386";
    record.Pid = pid;
    record.Module = "/opt/lib/brackenfold/libbrackenfold.so";
    record.Part = part;
    return record;
}

// Compares field by field so that a failure names the field. Fields that the event does not write
// are compared too, so the parser must leave those at their defaults. A field added to TraceRecord
// stays outside the round trip until it is compared here.
void ExpectSame(const TraceRecord& a, const TraceRecord& b) {
    EXPECT_EQ(a.Event, b.Event);
    EXPECT_EQ(a.Version, b.Version);
    EXPECT_EQ(a.Arch, b.Arch);
    EXPECT_EQ(a.Pid, b.Pid);
    EXPECT_EQ(a.Module, b.Module);
    EXPECT_EQ(a.Part, b.Part);
    EXPECT_EQ(a.Seq, b.Seq);
    EXPECT_EQ(a.RealMicroseconds, b.RealMicroseconds);
    EXPECT_EQ(a.MonotonicNanoseconds, b.MonotonicNanoseconds);
    EXPECT_EQ(a.Thread, b.Thread);
    EXPECT_EQ(a.Export, b.Export);
    EXPECT_EQ(a.SenderId, b.SenderId);
    EXPECT_EQ(a.Refuse, b.Refuse);
    EXPECT_EQ(a.Command, b.Command);
    EXPECT_EQ(a.Length, b.Length);
    EXPECT_EQ(a.Result, b.Result);
    EXPECT_EQ(a.Reply, b.Reply);
    EXPECT_EQ(a.Kind, b.Kind);
    EXPECT_EQ(a.Status, b.Status);
    EXPECT_EQ(a.CallbackReturn, b.CallbackReturn);
    EXPECT_EQ(a.Name, b.Name);
    EXPECT_EQ(a.Missing, b.Missing);
    EXPECT_EQ(a.Error, b.Error);
    EXPECT_EQ(a.Data, b.Data);
    EXPECT_EQ(a.WithReturn, b.WithReturn);
    EXPECT_EQ(a.Took, b.Took);
}

// Supplies the round trip with records that are parsed one at a time. Their seqs therefore need
// not be unique or in order, and Length need not match the size of Data.
std::vector<TraceRecord> EveryKindOfRecord() {
    std::vector<TraceRecord> records;
    records.push_back(Header(4242, 1));
    TraceRecord write = Event(TraceEvent::Call, 1);
    write.Export = "Write";
    write.SenderId = -7;
    write.Refuse = 255;
    // Above 2147483647, so a reader that took the length for a signed 32-bit number would lose it.
    write.Length = 4000000000u;
    write.Data = "<Alarm>\"a\\b\"\n\t\x01\x7F caf\xC3\xA9 \xF0\x9F\x94\x94</Alarm>";
    records.push_back(write);
    TraceRecord both = write;  // a Write's call that carries its return
    both.WithReturn = true;
    both.Took = 9223372036854775807;
    // The smallest int32_t, written as a difference because 2147483648 does not fit an int.
    both.Result = -2147483647 - 1;
    // The explicit count of 4 keeps the leading zero byte, at which a plain C string would end.
    // With the 16 zeros the reply has 20 bytes.
    both.Reply = std::string("\x00\x01\xAB\xFF", 4) + std::string(16, '\0');
    records.push_back(both);
    TraceRecord binary = write;
    binary.Seq = 2;
    // Eight bytes with a zero in the middle. 0xFF cannot occur in UTF-8, so the field is written
    // as base64.
    binary.Data = std::string("\xFF\xFE\x00<a/>\xC3", 8);
    records.push_back(binary);
    for (const std::string& data : {std::string("x"), std::string("\x80y"), std::string("\xED\xA0\x80z")}) {
        TraceRecord odd = write;  // base64 lengths 1, 2, 3 mod 3, surrogate bytes
        odd.Seq = records.size();
        odd.Data = data;
        records.push_back(odd);
    }
    TraceRecord update = Event(TraceEvent::Call, 6);
    update.Export = "IOCTL";
    update.Command = 2;
    // Matches the data here: nine characters of XML, then CR and LF, which must come back
    // unchanged.
    update.Length = 11;
    update.Data = "<Config/>\r\n";
    records.push_back(update);
    TraceRecord loop = Event(TraceEvent::Call, 7);
    loop.Export = "IOCTL";
    loop.Command = 1;
    records.push_back(loop);
    TraceRecord negative = loop;
    negative.Seq = 8;
    negative.Command = -2147483647 - 1;
    // A length with empty Data: the comparison requires Data to be empty after parsing as well.
    negative.Length = 5;
    records.push_back(negative);
    for (const char* name : {"Load", "Unload", "Open", "Close", "Read", "Seek"}) {
        TraceRecord call = Event(TraceEvent::Call, records.size());
        call.Export = name;
        records.push_back(call);
    }
    TraceRecord done = Event(TraceEvent::Return, 20);
    done.Export = "Write";
    done.Result = -1;
    // Replies are written as lower-case hex, so these bytes become 0001abff10000000. The count of
    // 8 keeps the zero bytes.
    done.Reply = std::string("\x00\x01\xab\xff\x10\x00\x00\x00", 8);
    records.push_back(done);
    TraceRecord message = Event(TraceEvent::Message, 21);
    message.Kind = 256;
    message.Data = "<Configuration>\xE2\x82\xAC</Configuration>";
    message.Status = -5;
    message.CallbackReturn = 2147483647;
    records.push_back(message);
    TraceRecord binaryMessage = message;
    binaryMessage.Seq = 22;
    binaryMessage.Data = "\xC0\xAF";  // an overlong form: not UTF-8
    records.push_back(binaryMessage);
    TraceRecord file = Event(TraceEvent::File, 23);
    file.Name = "Brackenfold.xml";
    file.Data = "<Brackenfold/>\n";
    records.push_back(file);
    // A file record holds one of three things: its bytes, the mark that it is missing, or an
    // error. The copies below clear Data before setting another of them.
    TraceRecord missing = file;
    missing.Seq = 24;
    missing.Data.clear();
    missing.Missing = true;
    records.push_back(missing);
    TraceRecord unreadable = file;
    unreadable.Seq = 25;
    unreadable.Data.clear();
    unreadable.Error = "Permission denied";
    records.push_back(unreadable);
    // An empty file is not a missing one: it is written with an empty data field, and Missing
    // stays false.
    TraceRecord empty = file;
    empty.Seq = 26;
    empty.Data.clear();
    records.push_back(empty);
    // The largest seq that can be read back, since the parser refuses integers above the int64_t
    // maximum. The smallest int64_t below has a magnitude one larger than that maximum, so the
    // sign must be part of the range check.
    TraceRecord extremes = Event(TraceEvent::Message, 9223372036854775807ull);
    extremes.RealMicroseconds = -9223372036854775807 - 1;
    extremes.MonotonicNanoseconds = 9223372036854775807;
    extremes.Thread = 4294967295u;
    records.push_back(extremes);
    return records;
}

TEST(TraceFormatTest, EveryRecordRoundTripsThroughOneLine) {
    for (const TraceRecord& record : EveryKindOfRecord()) {
        const std::string line = FormatTraceRecord(record);
        SCOPED_TRACE(line);
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), '\n');
        // The first newline has to be the last byte. A raw newline from the data would split the
        // record in two for a reader that goes by lines.
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        TraceRecord parsed;
        std::string error;
        // The parser takes the line without its newline, so that byte is cut off first.
        ASSERT_TRUE(ParseTraceRecord(line.substr(0, line.size() - 1), &parsed, &error)) << error;
        ExpectSame(record, parsed);
    }
}

TEST(TraceFormatTest, BytesAreTextWhenUtf8AndBase64Otherwise) {
    // One byte that is not UTF-8 sends the whole field to base64, ASCII included, and the name of
    // the field tells a reader which form it has. For the single byte 0xFF, the first six bits are
    // 63, written '/', and the other two padded with zeros are 48, written 'w', followed by two
    // padding signs.
    const struct {
        std::string Data;
        const char* Expected;  // the bytes' field as written
    } cases[] = {
        {"plain", "\"data\":\"plain\""},
        {"q\"\\\n\x01", "\"data\":\"q\\\"\\\\\\n\\u0001\""},
        {"caf\xC3\xA9", "\"data\":\"caf\xC3\xA9\""},
        {"", "\"data\":\"\""},
        {"\xFF", "\"dataBase64\":\"/w==\""},
        {"ab\xFF", "\"dataBase64\":\"YWL/\""},
        {"a\xC3", "\"dataBase64\":\"YcM=\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Expected);
        TraceRecord record = Event(TraceEvent::Message, 1);
        record.Data = c.Data;
        EXPECT_NE(FormatTraceRecord(record).find(c.Expected), std::string::npos)
            << FormatTraceRecord(record);
    }
}

TEST(TraceFormatTest, FieldsAreWrittenInTheirOrder) {
    TraceRecord write = Event(TraceEvent::Call, 5);
    write.Export = "Write";
    write.SenderId = 9;
    write.Refuse = 1;
    write.Length = 2;
    write.Data = "ab";
    // The whole line is compared, so a change in order, spacing or names fails here even if the
    // line still parses. The times are the base values of Event plus 5.
    EXPECT_EQ(FormatTraceRecord(write),
              "{\"seq\":5,\"real\":1798200000123461,\"mono\":9876543210992,\"thread\":3,"
              "\"event\":\"call\",\"export\":\"Write\",\"sender\":9,\"refuse\":1,\"length\":2,"
              "\"data\":\"ab\"}\n");
    // A header has neither seq nor times nor thread, so it opens with its own key, by which the
    // line is recognised.
    EXPECT_EQ(FormatTraceRecord(Header(7, 2)),
              "{\"trace\":\"brackenfold\",\"version\":2,\"arch\":\"i386\",\"pid\":7,"
              "\"module\":\"/opt/lib/brackenfold/libbrackenfold.so\",\"part\":2}\n");
}

// A writer formats into a buffer of TraceLineBound bytes with no check per
// byte: every event at its longest integers and most escaped bytes fits.
TEST(TraceFormatTest, LinesAtTheirLongestFitTheirBound) {
    std::string worst;
    for (int c = 0; c < 0x20; ++c) worst += static_cast<char>(c);
    std::string invalid = worst + "\xff";
    for (const TraceEvent event :
         {TraceEvent::Header, TraceEvent::Call, TraceEvent::Return, TraceEvent::Message, TraceEvent::File}) {
        for (const std::string& data : {std::string(), worst, invalid}) {
            // The largest seq has 20 digits. The smallest int64_t used for the times below is as
            // long with its sign, and the smallest int32_t takes 11 characters.
            TraceRecord record = Event(event, UINT64_MAX);
            record.Version = UINT32_MAX;
            record.Arch = data;
            record.Pid = INT64_MIN;
            record.Module = data;
            record.Part = UINT32_MAX;
            record.RealMicroseconds = INT64_MIN;
            record.MonotonicNanoseconds = INT64_MIN;
            record.Thread = UINT32_MAX;
            // A call must be a Write to carry its return, so the fixed name is what brings out the
            // longest form of a call. Other events can use the long data as their name.
            record.Export = event == TraceEvent::Call ? "Write" : data;
            record.SenderId = record.Command = record.Result = record.Kind = record.Status =
                record.CallbackReturn = INT32_MIN;
            record.Refuse = UINT8_MAX;
            record.Length = UINT32_MAX;
            record.Reply = data;
            record.Name = data;
            record.Error = data;
            record.Data = data;
            record.WithReturn = event == TraceEvent::Call;
            record.Took = INT64_MIN;
            const size_t bound = TraceLineBound(record);
            // The 64 extra bytes are a guard zone with a known filling. They let an overrun show
            // up as a failed comparison instead of memory damage.
            std::string buffer(bound + 64, '#');
            const size_t length = FormatTraceLine(record, &buffer[0]);
            EXPECT_LE(length, bound) << static_cast<int>(event);
            EXPECT_EQ(buffer.substr(0, length), FormatTraceRecord(record));
            // The returned length alone could hide an overrun, because code that stores whole
            // words may write past the bytes it counts. Such writes may reach up to the bound, but
            // not beyond it.
            EXPECT_EQ(buffer.substr(bound), std::string(64, '#'));
        }
    }
}

// A line's bytes are escaped eight at a time: each byte that needs a look of
// its own, at every place in a word and next to the ends, comes out as
// JsonEscape writes it and reads back as it was.
TEST(TraceFormatTest, BytesAreEscapedAtEveryPlaceOfAWord) {
    // One, two, three and four byte characters are included, and the last entry is a run of four
    // bytes that all need an escape.
    const std::string specials[] = {"\"",         "\\",         "\n",          std::string(1, '\x01'),
                                    "\x7F",       "\xC3\xA9",     "\xE2\x82\xAC", "\xF0\x9F\x94\x94",
                                    "\"\"\\\""};
    // Lengths up to 19 cover an empty text, less than a word, and two full words with a rest. The
    // inner loop moves the special through each offset, including both ends.
    for (size_t length = 0; length <= 19; ++length) {
        for (size_t at = 0; at <= length; ++at) {
            for (const std::string& special : specials) {
                // A second one further on, so that a word holds two.
                std::string data = std::string(at, 'a') + special + std::string(length - at, 'b');
                // The quote goes in after the whole special, halfway through the rest, so a
                // multi-byte character is not torn and the data stays text. With length 10 and at
                // 2, a one-byte special leaves eight letters and the quote lands at index 7. When
                // at equals length, it follows the special directly.
                data.insert(at + special.size() + (length - at) / 2, "\"");
                SCOPED_TRACE(testing::PrintToString(data));
                TraceRecord record = Event(TraceEvent::Message, 1);
                record.Data = data;
                const std::string line = FormatTraceRecord(record);
                // JsonEscape serves as the reference for the written form, and the parse below
                // checks separately that the bytes come back.
                EXPECT_NE(line.find("\"data\":\"" + brackenfold::JsonEscape(data) + "\""), std::string::npos)
                    << line;
                TraceRecord parsed;
                std::string error;
                ASSERT_TRUE(ParseTraceRecord(line.substr(0, line.size() - 1), &parsed, &error)) << error;
                EXPECT_EQ(parsed.Data, data);
            }
        }
    }
}

// Integers are written in pieces of eight digits: every count of digits,
// the ends of each piece and the extremes of each field.
TEST(TraceFormatTest, IntegersOfEveryLengthAreWrittenInFull) {
    std::vector<uint64_t> values = {0, UINT64_MAX, UINT64_MAX - 1};
    // The last power used is 10^18. Both its sevenfold plus 3 and the 10^19 that ends the loop
    // still fit in uint64_t, so nothing wraps.
    for (uint64_t power = 1; power <= 1000000000000000000ull; power *= 10) {
        values.push_back(power - 1);
        values.push_back(power);
        // One above a power shows whether the lower pieces keep their leading zeros: 100000001
        // splits into 1 and 00000001, and without the padding it would come out as 11.
        values.push_back(power + 1);
        values.push_back(power * 7 + 3);
    }
    for (const uint64_t value : values) {
        SCOPED_TRACE(value);
        TraceRecord record = Event(TraceEvent::Message, value);
        // Values above the int64_t maximum turn negative here, so UINT64_MAX is expected as -1.
        record.RealMicroseconds = static_cast<int64_t>(value);
        // Halving first keeps the negation in range: 0 gives -1, and UINT64_MAX gives exactly the
        // smallest int64_t.
        record.MonotonicNanoseconds = -static_cast<int64_t>(value / 2) - 1;
        // Keeps the low 32 bits, so 10000000000 becomes 1410065408. The expected text below is
        // built from the stored field, not from the original value.
        record.Thread = static_cast<uint32_t>(value);
        record.Kind = static_cast<int32_t>(value);
        const std::string line = FormatTraceRecord(record);
        // Searching backwards from position 0 can match just at the start, so a result of 0 means
        // that the line begins with this text.
        EXPECT_EQ(line.rfind("{\"seq\":" + std::to_string(value) + ",\"real\":" +
                                 std::to_string(static_cast<int64_t>(value)) + ",\"mono\":" +
                                 std::to_string(record.MonotonicNanoseconds) + ",\"thread\":" +
                                 std::to_string(record.Thread) + ",",
                             0),
                  0u)
            << line;
        EXPECT_NE(line.find(",\"kind\":" + std::to_string(record.Kind) + ","), std::string::npos) << line;
    }
}

TEST(TraceFormatTest, JsonEscapesAndSurrogatePairsDecode) {
    // These texts are written by hand, because the round trips read just what the formatter
    // produces. A surrogate pair joins two ten-bit halves: d83d gives 0x3d and dd14 gives 0x114,
    // so the character is 0x10000 + 0xF400 + 0x114 = 0x1F514, which is four bytes in UTF-8. The
    // escape for zero must yield a real zero byte and not end the text.
    const struct {
        const char* Json;
        std::string Text;
    } cases[] = {
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
        {"\"\\u0041\\u00e9\\u20AC\"", "A\xC3\xA9\xE2\x82\xAC"},
        {"\"\\ud83d\\udd14\"", "\xF0\x9F\x94\x94"},
        {"\"\\uDBFF\\uDFFF\"", "\xF4\x8F\xBF\xBF"},
        {"\"\\u0000\"", std::string(1, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Json);
        FlatJsonObject object;
        std::string error;
        ASSERT_TRUE(ParseFlatJson(std::string("{\"k\":") + c.Json + "}", &object, &error)) << error;
        EXPECT_EQ(object["k"].Text, c.Text);
    }
}

TEST(TraceFormatTest, MalformedLinesAreRefusedWithTheirReason) {
    // The fields that events share, all valid, up to the key of the event. A case that starts with
    // it can therefore fail just at what it adds.
    const std::string good = "\"seq\":1,\"real\":2,\"mono\":3,\"thread\":1,\"event\":";
    // Several cases sit right at a limit, such as 9223372036854775808, one above the int64_t
    // maximum, and 256 for a one-byte field. The base64 cases stand for missing padding, for
    // leftover bits that are not zero (YR== where YQ== is the form for "a") and for padding in the
    // middle. The version 1 header fails for its lack of a part, not for its version, and a took
    // field makes result and reply required.
    const struct {
        std::string Line;
        const char* Reason;
    } cases[] = {
        {"", "'{' expected"},
        {"[1]", "'{' expected"},
        {"{\"seq\":1", "'}' expected, the line ends"},
        {"{\"seq\":1}x", "bytes after the object"},
        {"{\"a\":\"x\",\"a\":\"y\"}", "appears twice"},
        {"{\"a\":{}}", "a nested value"},
        {"{\"a\":null}", "null"},
        {"{\"a\":1.5}", "not an integer"},
        {"{\"a\":1e3}", "not an integer"},
        {"{\"a\":01}", "leading zero"},
        {"{\"a\":-}", "a digit expected"},
        {"{\"a\":9223372036854775808}", "out of range"},
        {"{\"a\":\"\\x\"}", "unknown escape"},
        {"{\"a\":\"\\u12\"}", "four hex digits"},
        {"{\"a\":\"\\ud83d\"}", "high surrogate without its low"},
        {"{\"a\":\"\\ud83d\\u0041\"}", "high surrogate without its low"},
        {"{\"a\":\"\\udd14\"}", "low surrogate without its high"},
        {"{\"a\":\"tab\there\"}", "control character"},
        {"{\"a\":\"open}", "closing quote"},
        {"{\"a\":tru}", "a value expected"},
        {"{1:2}", "a key"},
        {"{" + good + "\"bell\"}", "unknown event \"bell\""},
        {"{" + good + "\"call\"}", "no \"export\""},
        {"{\"real\":2,\"mono\":3,\"thread\":1,\"event\":\"call\"}", "no \"seq\""},
        {"{\"seq\":\"1\",\"real\":2,\"mono\":3,\"thread\":1,\"event\":\"call\"}", "\"seq\" is not an integer"},
        {"{\"seq\":-1,\"real\":2,\"mono\":3,\"thread\":1,\"event\":\"call\"}", "\"seq\" is out of range"},
        {"{" + good + "\"call\",\"export\":\"Write\",\"sender\":1,\"refuse\":256,\"length\":0,\"data\":\"\"}",
         "\"refuse\" is out of range"},
        {"{" + good + "\"call\",\"export\":\"Write\",\"sender\":1,\"refuse\":0,\"length\":0}",
         "no \"data\" or \"dataBase64\""},
        {"{" + good + "\"call\",\"export\":\"Write\",\"sender\":1,\"refuse\":0,\"length\":0,\"data\":\"\",\"dataBase64\":\"\"}",
         "both"},
        {"{" + good + "\"call\",\"export\":\"Write\",\"sender\":1,\"refuse\":0,\"length\":0,\"dataBase64\":\"YQ\"}",
         "not base64"},
        {"{" + good + "\"call\",\"export\":\"Write\",\"sender\":1,\"refuse\":0,\"length\":0,\"dataBase64\":\"YR==\"}",
         "not base64"},
        {"{" + good + "\"call\",\"export\":\"Write\",\"sender\":1,\"refuse\":0,\"length\":0,\"dataBase64\":\"Y=Q=\"}",
         "not base64"},
        {"{" + good + "\"return\",\"export\":\"Open\",\"result\":0,\"reply\":\"0A\"}", "not lower-case hex"},
        {"{" + good + "\"return\",\"export\":\"Open\",\"result\":0,\"reply\":\"0\"}", "not lower-case hex"},
        {"{" + good + "\"message\",\"kind\":4,\"data\":\"\",\"status\":0}", "no \"return\""},
        {"{" + good + "\"file\",\"name\":\"B\",\"missing\":true,\"error\":\"x\"}", "one of its bytes"},
        {"{" + good + "\"file\",\"name\":\"B\"}", "one of its bytes"},
        {"{" + good + "\"file\",\"name\":\"B\",\"missing\":false}", "\"missing\" is false"},
        {"{\"trace\":\"other\",\"version\":1}", "not a Brackenfold trace"},
        {"{\"trace\":\"brackenfold\",\"version\":3,\"arch\":\"i386\",\"pid\":1,\"module\":\"m\",\"part\":1}",
         "trace version 3 is not known"},
        {"{\"trace\":\"brackenfold\",\"version\":0,\"arch\":\"i386\",\"pid\":1,\"module\":\"m\",\"part\":1}",
         "trace version 0 is not known"},
        {"{" + good + "\"call\",\"export\":\"Write\",\"sender\":1,\"refuse\":0,\"length\":0,\"data\":\"\","
                      "\"took\":5,\"result\":0}",
         "no \"reply\""},
        {"{" + good + "\"call\",\"export\":\"Write\",\"sender\":1,\"refuse\":0,\"length\":0,\"data\":\"\","
                      "\"took\":-1,\"result\":0,\"reply\":\"\"}",
         "\"took\" is negative"},
        {"{\"trace\":\"brackenfold\",\"version\":1,\"arch\":\"i386\",\"pid\":1,\"module\":\"m\"}", "no \"part\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Line);
        TraceRecord record;
        std::string error;
        EXPECT_FALSE(ParseTraceRecord(c.Line, &record, &error));
        // Reason is a fragment of the message, so the surrounding words and any position in it may
        // change freely.
        EXPECT_NE(error.find(c.Reason), std::string::npos) << error;
    }
}

class TraceFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A new folder for each test means that no older part is left over from another one.
        Folder = brackenfold_tests::MakeTemporaryFolder("brackenfold-trace-format");
        ASSERT_FALSE(Folder.empty());
        Path = Folder + "/Brackenfold.trace";
    }
    void TearDown() override {
        // A test may not have written both files, and unlink on an absent name merely returns an
        // error. Since rmdir removes just an empty folder, a test that creates further files there
        // has to delete them itself.
        unlink(Path.c_str());
        unlink((Path + ".1").c_str());
        rmdir(Folder.c_str());
    }
    // Returns void because a fatal assertion needs that. Its failure leaves this helper but not
    // the test that called it. Opening for writing empties an existing file, so a test can reuse
    // the path.
    static void WriteFile(const std::string& path, const std::string& bytes) {
        FILE* file = fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), file);
        fclose(file);
    }
    // Makes the text of one trace part: a header, then count calls with consecutive seqs. Part(10,
    // 5, 3, 2) is part 5 of process 10 with seqs 3 and 4, and a count of 0 gives the header alone.
    static std::string Part(int64_t pid, uint32_t part, uint64_t firstSeq, int count) {
        std::string bytes = FormatTraceRecord(Header(pid, part));
        for (int k = 0; k < count; ++k) {
            TraceRecord record = Event(TraceEvent::Call, firstSeq + k);
            record.Export = "Read";
            bytes += FormatTraceRecord(record);
        }
        return bytes;
    }
    // Reduces records to a list that is easy to compare. Headers become 0, which the tests keep
    // free by starting the seqs of calls at 1.
    static std::vector<uint64_t> Seqs(const std::vector<TraceRecord>& records) {
        std::vector<uint64_t> seqs;
        for (const TraceRecord& r : records) seqs.push_back(r.Event == TraceEvent::Header ? 0 : r.Seq);
        return seqs;
    }
    std::string Folder, Path;
};

TEST_F(TraceFileTest, TornLastLineIsLeftOutAndCounted) {
    const std::string whole = Part(10, 1, 1, 3);
    // A cut of 1 takes just the final newline: the record is complete, yet without its newline it
    // counts as torn. The largest cut leaves a single byte, so no record remains and the read
    // still succeeds.
    for (const size_t cut : {size_t(0), size_t(1), whole.size() / 2, whole.size() - 1}) {
        SCOPED_TRACE(cut);
        std::string bytes = whole;
        bytes.erase(bytes.size() - cut);
        WriteFile(Path, bytes);
        std::vector<TraceRecord> records;
        // Starts at a value that is not expected, so the check for 0 also proves that ReadTrace
        // sets the count.
        uint32_t truncated = 99;
        std::string error;
        ASSERT_TRUE(ReadTrace(Path, &records, &truncated, &error)) << error;
        // Whole lines are those that end in a newline, so their number is the number of records
        // expected.
        const size_t lines = std::count(bytes.begin(), bytes.end(), '\n');
        EXPECT_EQ(records.size(), lines);
        // The cut in the middle may fall right behind a newline. Nothing is torn then, which is
        // why the last byte decides and not the cut alone.
        EXPECT_EQ(truncated, cut == 0 || bytes.back() == '\n' ? 0u : 1u);
    }
}

TEST_F(TraceFileTest, BadLineIsNamedWithItsFileAndNumber) {
    // A header and two calls fill three lines, so the bad one is the fourth. It ends in a newline
    // and has more lines behind it, so it cannot pass for a torn end. The last case cuts off the
    // header by the length of a part without calls, which leaves a call on the first line.
    const struct {
        std::string Bytes;
        const char* Expected;
    } cases[] = {
        {Part(10, 1, 1, 2) + "{\"seq\":3}\n" + Part(10, 1, 4, 1), ":4: no \"real\""},
        {Part(10, 1, 1, 1) + Part(10, 2, 2, 1), ":3: a header inside a part"},
        {Part(10, 1, 1, 2).substr(Part(10, 1, 1, 0).size()), ":1: the first line is not a trace header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Expected);
        WriteFile(Path, c.Bytes);
        std::vector<TraceRecord> records;
        uint32_t truncated;
        std::string error;
        EXPECT_FALSE(ReadTrace(Path, &records, &truncated, &error));
        EXPECT_EQ(error.find(Path + c.Expected), 0u) << error;
    }
    std::vector<TraceRecord> records;
    uint32_t truncated;
    std::string error;
    // A file that cannot be opened is reported with its path and the system's text, without a line
    // number.
    EXPECT_FALSE(ReadTrace(Folder + "/none", &records, &truncated, &error));
    EXPECT_EQ(error, Folder + "/none: No such file or directory");
}

// A Write's line that carries its return reads as the call and then the
// return, with the seq after the call's and its time the call's plus took;
// a version 1 trace, which has no such lines, still reads.
TEST_F(TraceFileTest, AWriteThatCarriesItsReturnReadsAsBothRecords) {
    TraceRecord write = Event(TraceEvent::Call, 1);
    write.Export = "Write";
    write.Length = 4;
    write.Data = "<a/>";
    // With this set, the single line below stands for two records. The next call therefore takes
    // seq 3 and leaves 2 to the return.
    write.WithReturn = true;
    write.Took = 2500;
    write.Result = 7;
    write.Reply = std::string("\x05", 1) + std::string(19, '\0');
    TraceRecord read = Event(TraceEvent::Call, 3);
    read.Export = "Read";
    WriteFile(Path, FormatTraceRecord(Header(10, 1)) + FormatTraceRecord(write) + FormatTraceRecord(read));
    std::vector<TraceRecord> records;
    uint32_t truncated;
    std::string error;
    ASSERT_TRUE(ReadTrace(Path, &records, &truncated, &error)) << error;
    ASSERT_EQ(Seqs(records), (std::vector<uint64_t>{0, 1, 2, 3}));
    EXPECT_EQ(records[1].Event, TraceEvent::Call);
    // The call half must look like a call written on its own, so the result and reply move to the
    // second record and are back at their defaults here.
    EXPECT_FALSE(records[1].WithReturn);
    EXPECT_EQ(records[1].Data, "<a/>");
    EXPECT_EQ(records[1].Result, 0);
    EXPECT_TRUE(records[1].Reply.empty());
    const TraceRecord& back = records[2];
    EXPECT_EQ(back.Event, TraceEvent::Return);
    EXPECT_EQ(back.Export, "Write");
    EXPECT_EQ(back.Thread, write.Thread);
    EXPECT_EQ(back.MonotonicNanoseconds, write.MonotonicNanoseconds + 2500);
    // Took counts nanoseconds while this time is in microseconds: 2500 / 1000 is 2, with the rest
    // dropped.
    EXPECT_EQ(back.RealMicroseconds, write.RealMicroseconds + 2);
    EXPECT_EQ(back.Result, 7);
    EXPECT_EQ(back.Reply, write.Reply);
    EXPECT_TRUE(back.Data.empty());

    std::string older = FormatTraceRecord(Header(10, 1));
    // The searched text is 11 characters long, so the replacement changes just the digit of the
    // version.
    older.replace(older.find("\"version\":2"), 11, "\"version\":1");
    WriteFile(Path, older + FormatTraceRecord(read));
    ASSERT_TRUE(ReadTrace(Path, &records, &truncated, &error)) << error;
    // The vector still held four records from the first read, so two here also show that ReadTrace
    // replaces its content instead of appending.
    ASSERT_EQ(Seqs(records), (std::vector<uint64_t>{0, 3}));
    EXPECT_EQ(records[0].Version, 1u);
}

TEST_F(TraceFileTest, TwoPartsOfOneRunAreJoinedOlderFirst) {
    // The older file is joined when its header has the same process id and a part number exactly
    // one lower, as with 4 before 5. Otherwise the newer part is returned alone and the read
    // succeeds, even if the older file is absent or has no readable header.
    const struct {
        std::string Older;  // empty: no older part
        std::string Newer;
        std::vector<uint64_t> Seqs;  // 0 for a header
    } cases[] = {
        {Part(10, 4, 1, 2), Part(10, 5, 3, 2), {0, 1, 2, 0, 3, 4}},
        {Part(11, 4, 1, 2), Part(10, 5, 3, 2), {0, 3, 4}},  // another run's
        {Part(10, 3, 1, 2), Part(10, 5, 3, 2), {0, 3, 4}},  // not the one before
        {Part(10, 1, 1, 2), Part(10, 1, 3, 2), {0, 3, 4}},  // a first part has none
        {"", Part(10, 2, 3, 1), {0, 3}},
        {"garbage\n", Part(10, 2, 3, 1), {0, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.Seqs));
        // Removes the older part of the previous case, which a case with an empty Older would
        // otherwise pick up.
        unlink((Path + ".1").c_str());
        if (!c.Older.empty()) WriteFile(Path + ".1", c.Older);
        WriteFile(Path, c.Newer);
        std::vector<TraceRecord> records;
        uint32_t truncated;
        std::string error;
        ASSERT_TRUE(ReadTrace(Path, &records, &truncated, &error)) << error;
        EXPECT_EQ(Seqs(records), c.Seqs);
    }
    // A bad line in this run's older part is an error that names that file.
    WriteFile(Path + ".1", Part(10, 4, 1, 1) + "{}\n");
    // Here the older header matches, process 10 and part 4 before 5, so that file belongs to the
    // run and its faults count. Its header and one call fill two lines, which puts the bad one
    // third.
    WriteFile(Path, Part(10, 5, 3, 1));
    std::vector<TraceRecord> records;
    uint32_t truncated;
    std::string error;
    EXPECT_FALSE(ReadTrace(Path, &records, &truncated, &error));
    EXPECT_EQ(error.find(Path + ".1:3: no \"seq\""), 0u) << error;
}

}  // namespace
}  // namespace brackenfold_tap
