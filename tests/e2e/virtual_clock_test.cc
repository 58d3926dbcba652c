// brackenfold-host --virtual-clock: a week of time triggers around the
// daylight-saving changes plays in seconds, and the module's switches are
// those that brackenfold-check --week draws for the same file, zone and start.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "json_value.h"
#include "program_run.h"
#include "port/wide_time.h"

namespace brackenfold_test {
namespace {

constexpr const char* Zone = "Europe/Berlin";
constexpr int WeekMs = 7 * 24 * 3600 * 1000;
constexpr int WorkerLoopPeriodMs = 250;

// Windows at quarter-hour edges, so that each cell of --week=15 is wholly due
// or not: the hour that the clock skips or repeats on Sundays, a window
// around it, every morning, and one past midnight from Friday.
constexpr const char* Configuration =
    "<Kelm><TimeTriggers ID=\"2097152\">"
    "<Input Number=\"5\" Name=\"Change\" Start=\"7200\" End=\"10799\" Days=\"1\" />"
    "<Input Number=\"6\" Name=\"Around\" Start=\"5400\" End=\"12599\" Days=\"1\" />"
    "<Input Number=\"7\" Name=\"Morning\" Start=\"28800\" End=\"29699\" Days=\"127\" />"
    "<Input Number=\"8\" Name=\"Late\" Start=\"84600\" End=\"1799\" Days=\"32\" />"
    "</TimeTriggers></Kelm>";

std::string Attribute(const std::string& text, const std::string& name) {
    const std::string key = " " + name + "=\"";
    const size_t start = text.find(key);
    if (start == std::string::npos) return "";
    const size_t end = text.find('"', start + key.size());
    return text.substr(start + key.size(), end - start - key.size());
}

// "on 2027-03-28 01:30" for each switch, per input number, from the check's
// cells: a run of due cells (the cells off the clock left out) is one window.
std::map<int, std::vector<std::string>> SwitchesOfWeek(const JsonValue& check,
                                                       std::string* problem) {
    std::map<int, std::vector<std::string>> switches;
    for (const JsonValue& trigger : check["files"].Array.at(0)["timeTriggers"].Array) {
        const int number = static_cast<int>(trigger["number"].Number);
        bool on = false;
        std::vector<std::string>& list = switches[number];
        for (const JsonValue& day : trigger["week"].Array) {
            const std::string date = day["day"].String.substr(4);
            const std::string& cells = day["cells"].String;
            for (size_t cell = 0; cell < cells.size(); ++cell) {
                if (cells[cell] == '~') continue;
                if (cells[cell] == '+') *problem = "a cell due in part: " + date;
                const bool due = cells[cell] == '#';
                if (due == on) continue;
                on = due;
                char stamp[32];
                snprintf(stamp, sizeof stamp, " %s %02zu:%02zu", date.c_str(), cell / 4,
                         cell % 4 * 15);
                list.push_back((on ? "on" : "off") + std::string(stamp));
            }
        }
        // The skipped hour's window never opens: no switches, no entry.
        if (list.empty()) switches.erase(number);
    }
    return switches;
}

// The same from the module's events as the host printed them (--json); the
// wall clock of an event must be on the minute within the loop's period, and
// the printed time must be the event's own (the virtual clock's). Time holds
// the low 32 bits of the seconds, so it is read as the first such moment from
// startSeconds on.
std::map<int, std::vector<std::string>> SwitchesOfEvents(const std::string& output,
                                                         int64_t startSeconds,
                                                         std::string* problem) {
    std::map<int, std::vector<std::string>> switches;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        JsonValue record;
        if (!ParseJson(line, &record)) {
            *problem = "not JSON: " + line;
            continue;
        }
        if (record["kind"].String != "event") continue;
        const std::string& text = record["text"].String;
        const int64_t seconds =
            startSeconds +
            static_cast<uint32_t>(atoll(Attribute(text, "Time").c_str()) - startSeconds);
        const int milliseconds = atoi(Attribute(text, "Milliseconds").c_str());
        struct tm local;
        if (!brackenfold::LocalTimeAt(seconds, &local)) {
            *problem = "no local time for " + text;
            continue;
        }
        char stamp[32];
        strftime(stamp, sizeof stamp, " %Y-%m-%d %H:%M", &local);
        if (local.tm_sec != 0 || milliseconds >= WorkerLoopPeriodMs) {
            *problem = "an event off the minute by more than the loop's period: " + text;
        }
        char printed[32];
        strftime(printed, sizeof printed, "%Y-%m-%dT%H:%M:%S", &local);
        if (record["time"].String.compare(0, strlen(printed), printed) != 0) {
            *problem = "printed at " + record["time"].String + ": " + text;
        }
        const std::string alarm = Attribute(text, "Alarm");
        switches[atoi(Attribute(text, "Number").c_str())].push_back(
            (alarm == "1" ? "on" : "off") + std::string(stamp));
    }
    return switches;
}

class HostVirtualClockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = MakeFolder();
        ASSERT_FALSE(folder_.empty());
        // The test reads the events' local times in the same zone.
        const char* zone = getenv("TZ");
        if (zone != nullptr) savedZone_ = zone, hadZone_ = true;
        setenv("TZ", Zone, 1);
        tzset();
    }
    void TearDown() override {
        if (hadZone_) {
            setenv("TZ", savedZone_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
        RemoveFolder(folder_);
    }
    void Write(const std::string& name, const std::string& text) {
        WriteWhole(folder_ + "/" + name, text);
    }

    std::string folder_;
    std::string savedZone_;
    bool hadZone_ = false;
};

// One week each, so that each is a test of its own (a sanitizer build plays a
// week in half a minute): both clock changes of 2027, and of 2040, past the
// 32-bit time_t. On i386 the module then reads the clock through the 64-bit
// entry points, which the host must supply too, or the module would see the
// real date.
class HostVirtualClockWeekTest : public HostVirtualClockTest,
                                 public ::testing::WithParamInterface<const char*> {};

TEST_P(HostVirtualClockWeekTest, SwitchesAsTheCheckDrawsIt) {
    const std::string start = GetParam();
    Write("Brackenfold.xml", Configuration);
    Write("week.scenario", "sleep " + std::to_string(WeekMs) + "\n");
    const ProgramRun check = RunProgram(
        BRACKENFOLD_CHECK_PATH, {"--week=15", "--json", "--now", start, "Brackenfold.xml"},
        folder_, {{"TZ", Zone}});
    ASSERT_EQ(check.ExitCode, 0) << check.Err;
    JsonValue report;
    ASSERT_TRUE(ParseJson(check.Out, &report)) << check.Out;
    std::string problem;
    const auto expected = SwitchesOfWeek(report, &problem);
    EXPECT_EQ(problem, "");

    const ProgramRun host = RunProgram(
        BRACKENFOLD_HOST_PATH, {"--json", "--virtual-clock=" + start, "week.scenario"},
        folder_, {{"TZ", Zone}});
    ASSERT_EQ(host.ExitCode, 0) << host.Err;
    EXPECT_EQ(host.Err, "");
    const auto seen = SwitchesOfEvents(
        host.Out, static_cast<int64_t>(report["now"]["unix"].Number), &problem);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(seen, expected);
    // A week played on the real clock would outlast RunProgram's guard, which
    // kills the host, and fail on its exit code above; no speed is claimed.
    // Each week holds the seven mornings and one Sunday window.
    EXPECT_EQ(expected.at(7).size(), 14u);
    EXPECT_FALSE(expected.at(6).empty());
}

INSTANTIATE_TEST_SUITE_P(AroundClockChanges, HostVirtualClockWeekTest,
                         ::testing::Values("2027-03-24 00:00:00", "2027-10-27 00:00:00",
                                           "2040-03-21 00:00:00", "2040-10-24 00:00:00"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = std::string("From") + info.param;
                             name.resize(14);  // "From2027-03-24"
                             for (char& c : name) c = c == '-' ? '_' : c;
                             return name;
                         });

}  // namespace
}  // namespace brackenfold_test
