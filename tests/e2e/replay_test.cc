// brackenfold-host --replay: a trace recorded through the tap replays against
// the same module with no difference, and against a module that alters one
// message with exactly that difference.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "json_value.h"
#include "program_run.h"

namespace brackenfold_test {
namespace {

// A short run on the real clock: a configuration, an alarm on and off, a
// payload that does not parse.
constexpr const char* ShortScenario =
    "update-inline <Kelm Delta=\"1\"><SoftTriggers ID=\"2097152\"><Input Number=\"1\" "
    "Name=\"Door\" /></SoftTriggers><TimeTriggers ID=\"2097152\"><Input Number=\"5\" "
    "Name=\"Day\" Start=\"0\" End=\"86399\" Days=\"127\" /></TimeTriggers></Kelm>\n"
    "sleep 300\n"
    "alarm 1 1\n"
    "sleep 300\n"
    "alarm 1 0\n"
    "write-inline <Kelm><SoftTriggers ID=\"2097152\"><Input Number=\"1\" Alarm=\"1\"></Kelm>\n"
    "sleep 100\n";

// Counts the lines that contain part, not its occurrences: a line that holds it twice adds one.
size_t CountLines(const std::string& text, const std::string& part) {
    size_t count = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(part) != std::string::npos) ++count;
    }
    return count;
}

// Trailing newlines are skipped before the search for the line's start: for "a\nb\n", end is 2 and
// start is 1, which gives "b". Text that is empty or holds nothing but newlines gives an empty
// string.
std::string LastLine(const std::string& text) {
    const size_t end = text.find_last_not_of('\n');
    if (end == std::string::npos) return "";
    const size_t start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end + 1 - (start == std::string::npos ? 0 : start + 1));
}

// The module's messages as the recording host printed them (--json), in order.
std::vector<std::string> MessageTexts(const std::string& output) {
    std::vector<std::string> texts;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        JsonValue record;
        // Lines that do not parse are passed over without a failure, and so are records whose
        // kindValue is 0. The tests therefore check the size of the result before they rely on it.
        if (ParseJson(line, &record) && record["kindValue"].Number != 0) {
            texts.push_back(record["text"].String);
        }
    }
    return texts;
}

// Gives each test a folder of its own, in which a single trace path links the two halves: Record
// has the host write the trace and Replay feeds it back. Replay needs a Record before it in the
// same test, and a later Record uses the same path again, so a trace must be read before the next
// one is made.
class ReplayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = MakeFolder();
        ASSERT_FALSE(folder_.empty());
    }
    // Runs even when the assertion in SetUp fails; RemoveFolder returns at once for an empty path,
    // so no rm is started then.
    void TearDown() override { RemoveFolder(folder_); }

    // Records scenario (a file of the sources, or text written to a file)
    // through the tap into trace.jsonl; returns the host's --json output.
    std::string Record(const std::vector<std::string>& hostArgs, const std::string& scenario,
                       std::map<std::string, std::string> environment = {}) {
        // The tap takes the place of the module under --module here. The scenario has to stay the
        // last argument, after the options of the single test.
        std::vector<std::string> args = {"--json", "--module", BRACKENFOLD_TAP_PATH, "--dir",
                                         folder_ + "/recorded"};
        args.insert(args.end(), hostArgs.begin(), hostArgs.end());
        args.push_back(scenario);
        environment["BRACKENFOLD_TAP_TRACE"] = Trace();
        const ProgramRun run = RunProgram(BRACKENFOLD_HOST_PATH, args, folder_, environment);
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. After a failed run the caller still gets whatever was printed.
        EXPECT_EQ(run.ExitCode, 0) << run.Err;
        return run.Out;
    }
    ProgramRun Replay(const std::string& module, const std::string& alter = "",
                      std::map<std::string, std::string> environment = {}) {
        // The environment is taken by value, so this entry goes into the copy and replaces one the
        // caller may have passed under the same name.
        environment["BRACKENFOLD_ALTER"] = alter;
        return RunProgram(BRACKENFOLD_HOST_PATH, {"--replay", Trace(), "--module", module},
                          folder_, environment);
    }
    std::string Trace() const { return folder_ + "/trace.jsonl"; }

    std::string folder_;
};

// Replays each recording against the module it came from and compares the whole summary, with the
// expected numbers taken from the recording itself: calls from the trace, messages from the host's
// output.
TEST_F(ReplayTest, ATraceReplaysAgainstItsModuleWithoutDifference) {
    struct Case {
        const char* Name;
        std::vector<std::string> HostArgs;
        bool Demo;
    };
    const std::vector<Case> cases = {
        {"a short run on the real clock", {}, false},
        {"the demo on the virtual clock", {"--virtual-clock=2027-03-26 23:59:58"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string scenario = std::string(BRACKENFOLD_SOURCE_DIR) + "/examples/demo.scenario";
        // The demo is read from the source tree, while the short scenario is first written into
        // the test's folder.
        if (!c.Demo) {
            scenario = folder_ + "/short.scenario";
            WriteWhole(scenario, ShortScenario);
        }
        const std::vector<std::string> sent = MessageTexts(Record(c.HostArgs, scenario));
        const std::string trace = ReadWhole(Trace());
        // Guards against an empty success: a recording with no messages could otherwise replay
        // with 0 differences and prove nothing.
        ASSERT_GE(sent.size(), 6u);
        const ProgramRun replay = Replay(BRACKENFOLD_MODULE_PATH);
        EXPECT_EQ(replay.ExitCode, 0) << replay.Out << replay.Err;
        // Compares all of standard output, not a part of it, so any line beside the summary fails
        // the test as well.
        EXPECT_EQ(replay.Out, std::to_string(CountLines(trace, "\"event\":\"call\"")) +
                                  " calls replayed, " + std::to_string(sent.size()) +
                                  " messages, 0 differences\n");
        EXPECT_EQ(replay.Err, "");
    }
}

// The module judges time triggers in local time: a trace recorded in one
// zone replays in that zone on a machine set to another, so a night window
// opens and closes at the recorded moments.
TEST_F(ReplayTest, ATraceReplaysInTheZoneItWasRecordedIn) {
    const std::string scenario = folder_ + "/night.scenario";
    WriteWhole(scenario,
               "update-inline <Kelm Delta=\"1\"><TimeTriggers ID=\"2097152\"><Input Number=\"5\" "
               "Name=\"Night\" Start=\"79200\" End=\"21599\" Days=\"127\" /></TimeTriggers></Kelm>\n"
               "sleep 172800000\n");
    // The virtual clock starts at noon in Berlin, which is 11:00 in UTC and 07:00 in New York on
    // that date. Start is greater than End, so the window runs over midnight, and a replay that
    // judged it in the wrong zone would move its edges.
    const std::vector<std::string> sent = MessageTexts(Record(
        {"--virtual-clock=2027-03-26 12:00:00"}, scenario, {{"TZ", "Europe/Berlin"}}));
    ASSERT_GE(sent.size(), 6u);
    EXPECT_NE(ReadWhole(Trace()).find("\"zone\":\"Europe/Berlin\""), std::string::npos);
    // Neither zone is the recorded one, so the zone held in the trace has to win over the TZ
    // variable of the replaying process.
    for (const char* zone : {"UTC0", "America/New_York"}) {
        SCOPED_TRACE(zone);
        const ProgramRun replay = Replay(BRACKENFOLD_MODULE_PATH, "", {{"TZ", zone}});
        EXPECT_EQ(replay.ExitCode, 0) << replay.Out << replay.Err;
        EXPECT_NE(replay.Out.find(" messages, 0 differences\n"), std::string::npos) << replay.Out;
    }
}

// Makes one recording and replays it once for each case against the altering module, which is told
// through BRACKENFOLD_ALTER which message to drop or change. The unaltered texts in sent serve as
// the expected side of the difference.
TEST_F(ReplayTest, AnAlteredMessageIsExactlyOneDifference) {
    const std::vector<std::string> sent = MessageTexts(
        Record({"--virtual-clock=2027-03-26 10:00:00"},
               std::string(BRACKENFOLD_SOURCE_DIR) + "/examples/demo.scenario"));
    // The cases name messages up to number 9, so a shorter recording would make sent.at throw
    // below.
    ASSERT_GE(sent.size(), 10u);
    const size_t calls = CountLines(ReadWhole(Trace()), "\"event\":\"call\"");
    struct Case {
        std::string Alter;
        size_t Message;  // 1-based, over all kinds
        bool Dropped;
    };
    // The announcement, an event of the worker loop's thread, a log record,
    // an event of a Write and the last configuration report.
    const std::vector<Case> cases = {{"drop:1", 1, true},
                                     {"drop:8", 8, true},
                                     {"change:9", 9, false},
                                     {"change:5", 5, false},
                                     {"drop:" + std::to_string(sent.size()), sent.size(), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Alter);
        const ProgramRun replay = Replay(BRACKENFOLD_ALTERING_MODULE_PATH, c.Alter);
        EXPECT_EQ(replay.ExitCode, 1) << replay.Out << replay.Err;
        // Message counts from 1 and sent from 0: "drop:8" concerns sent.at(7). With 20 messages
        // recorded, a drop leaves 19 in the summary and a change leaves 20.
        const std::string& text = sent.at(c.Message - 1);
        const size_t messages = c.Dropped ? sent.size() - 1 : sent.size();
        // The difference is printed ahead of the summary, so just the last line is compared here.
        EXPECT_EQ(LastLine(replay.Out), std::to_string(calls) + " calls replayed, " +
                                            std::to_string(messages) + " messages, 1 differences");
        // One "@@ " line means one place of difference: a dropped message must not make the
        // messages after it count as different too.
        EXPECT_EQ(CountLines(replay.Out, "@@ "), 1u) << replay.Out;
        EXPECT_NE(replay.Out.find("\n-" + text + "\n"), std::string::npos) << replay.Out;
        // A drop shows the recorded text as removed, with no added line that starts with "<"; a
        // change shows it as removed and again as added, with the marker at its end.
        if (c.Dropped) {
            EXPECT_EQ(replay.Out.find("\n+<"), std::string::npos) << replay.Out;
        } else {
            EXPECT_NE(replay.Out.find("\n+" + text + "<!-- changed -->\n"), std::string::npos)
                << replay.Out;
        }
    }
}

TEST_F(ReplayTest, UsageErrorsAndUnreadableTracesExitWithTwo) {
    // The first line is a header with part 1; the second, a record without an event, is the one
    // the host has to name as broken.jsonl:2.
    WriteWhole(folder_ + "/broken.jsonl",
               "{\"trace\":\"brackenfold\",\"version\":1,\"arch\":\"x86_64\",\"pid\":1,"
               "\"module\":\"m\",\"part\":1}\n{\"seq\":1,\"thread\":1}\n");
    // The newer part of a rotated trace alone.
    WriteWhole(folder_ + "/late.jsonl",
               "{\"trace\":\"brackenfold\",\"version\":1,\"arch\":\"x86_64\",\"pid\":1,"
               "\"module\":\"m\",\"part\":2}\n{\"seq\":7,\"real\":1,\"mono\":1,\"thread\":1,"
               "\"event\":\"call\",\"export\":\"Open\"}\n");
    struct Case {
        std::vector<std::string> Args;
        std::string Err;  // a part of standard error
    };
    // Trace names are relative because RunProgram changes into folder_ before it starts the host.
    // No absent.jsonl is written there, and 30 February is a date that does not exist.
    const std::vector<Case> cases = {
        {{"--replay", "absent.jsonl"}, "absent.jsonl"},
        {{"--replay", "broken.jsonl"}, "broken.jsonl:2"},
        {{"--replay", "late.jsonl"}, "late.jsonl starts at record 7, not at the run's start"},
        {{"--replay", "broken.jsonl", "some.scenario"}, "--replay takes no scenario"},
        {{"--replay", "broken.jsonl", "--virtual-clock"}, "no --virtual-clock"},
        {{"--virtual-clock=2027-02-30 10:00:00"}, "--virtual-clock=2027-02-30 10:00:00"},
    };
    // The last argument differs from case to case, so it is enough to tell which one failed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Args.back());
        const ProgramRun run = RunProgram(BRACKENFOLD_HOST_PATH, c.Args, folder_);
        EXPECT_EQ(run.ExitCode, 2) << run.Out << run.Err;
        EXPECT_NE(run.Err.find(c.Err), std::string::npos) << run.Err;
    }
}

}  // namespace
}  // namespace brackenfold_test
