// The real clock and real zones end to end: the stand-in host runs the built
// module under libfaketime, started a few seconds before a window changes.
// Debian's libfaketime does not intercept the 64-bit time calls of an i386
// program built with a 64-bit time_t, and sanitizer runtimes must come first
// in LD_PRELOAD, so these run in the native x86_64 build; the clock seam of
// the unit tests carries the same cases everywhere.
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "module_fixture.h"
#include "tests/emulator.h"

namespace brackenfold_test {
namespace {

const char* const FakeTimeLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

// Unix seconds of a UTC date and time.
time_t UtcSeconds(int year, int month, int day, int hour, int minute, int second) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

struct Event {
    int number;
    int alarm;
    long long time;
};

class FakedClockTest : public ModuleTest {
  protected:
    void SetUp() override {
        if (BRACKENFOLD_I386 || BRACKENFOLD_SANITIZED || access(FakeTimeLibrary, R_OK) != 0) {
            GTEST_SKIP() << "libfaketime cases run in the native x86_64 build";
        }
        ModuleTest::SetUp();
    }

    // Runs the host with the clock starting at startUtc in zone tz, feeding it
    // the commands; returns the time-trigger events it printed. The monotonic
    // clock stays real so that the host's own timed waits keep working.
    std::vector<Event> Run(time_t startUtc, const char* tz, const std::string& commands) {
        const long long offset = static_cast<long long>(startUtc) - time(nullptr);
        const std::string scenario = directory_ + "/faked.scenario";
        WriteFile(scenario, commands);
        const std::string command =
            "env TZ=" + std::string(tz) + " FAKETIME=" + (offset >= 0 ? "+" : "") +
            std::to_string(offset) +
            " FAKETIME_NO_CACHE=1 FAKETIME_DONT_FAKE_MONOTONIC=1 LD_PRELOAD=" + FakeTimeLibrary +
            " " + brackenfold_tests::ShellProgram(BRACKENFOLD_HOST_PATH) + " --module '" +
            BRACKENFOLD_MODULE_PATH + "' --dir '" +
            directory_ + "/run' '" + scenario + "'";
        FILE* pipe = popen(command.c_str(), "r");
        std::vector<Event> events;
        if (pipe == nullptr) return events;
        char line[4096];
        while (fgets(line, sizeof line, pipe) != nullptr) {
            const std::string text = line;
            if (text.find(" event ") == std::string::npos) continue;
            if (text.find("<TimeTriggers") == std::string::npos) continue;
            Event e{};
            sscanf(text.c_str() + text.find("Number=\""),
                   "Number=\"%d\" Alarm=\"%d\" Time=\"%lld\"", &e.number, &e.alarm, &e.time);
            events.push_back(e);
        }
        EXPECT_EQ(WEXITSTATUS(pclose(pipe)), 0);
        return events;
    }
};

std::string TimeUpdate(const std::string& inputs, int sleepMs) {
    return "update-inline <Kelm Delta=\"1\"><TimeTriggers ID=\"2097152\">" + inputs +
           "</TimeTriggers></Kelm>\nsleep " + std::to_string(sleepMs) + "\n";
}

TEST_F(FakedClockTest, WindowOpensAtItsLocalSecondInBerlin) {
    // Monday 2026-03-02 07:59:57 CET (UTC+1); the window opens at 08:00:00.
    const time_t start = UtcSeconds(2026, 3, 2, 6, 59, 57);
    const auto events = Run(start, "Europe/Berlin",
                            TimeUpdate("<Input Number=\"5\" Name=\"Office\" Start=\"28800\" "
                                       "End=\"64800\" Days=\"62\" />",
                                       4500));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].number, 5);
    EXPECT_EQ(events[0].alarm, 1);
    // Reported by the first pass in or after the opening second, in UTC.
    EXPECT_GE(events[0].time, start + 3);
    EXPECT_LE(events[0].time, start + 4);
}

TEST_F(FakedClockTest, WindowInsideTheSkippedHourIsNotDue) {
    // 2026-03-29 01:59:58 CET: two seconds later it is 03:00:00 CEST.
    const time_t start = UtcSeconds(2026, 3, 29, 0, 59, 58);
    const auto events =
        Run(start, "Europe/Berlin",
            TimeUpdate("<Input Number=\"5\" Name=\"Skipped\" Start=\"7200\" "
                       "End=\"10799\" Days=\"127\" /><Input Number=\"6\" "
                       "Name=\"After\" Start=\"10800\" End=\"10859\" Days=\"127\" />",
                       4000));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].number, 6);
    EXPECT_EQ(events[0].alarm, 1);
    EXPECT_GE(events[0].time, UtcSeconds(2026, 3, 29, 1, 0, 0));
}

TEST_F(FakedClockTest, WindowInsideTheRepeatedHourIsReportedTwice) {
    // The second 02:00:00 local happens at 00:00 UTC (CEST) and again at
    // 01:00 UTC (CET) on 2026-10-25; each run starts two seconds before one.
    const std::string window = TimeUpdate(
        "<Input Number=\"5\" Name=\"Twice\" Start=\"7200\" End=\"7200\" Days=\"127\" />", 3800);
    for (int hour : {0, 1}) {
        SCOPED_TRACE(hour);
        const time_t opening = UtcSeconds(2026, 10, 25, hour, 0, 0);
        const auto events = Run(opening - 2, "Europe/Berlin", window);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].alarm, 1);
        EXPECT_GE(events[0].time, opening);
        EXPECT_LE(events[0].time, opening + 1);
        EXPECT_EQ(events[1].alarm, 0);
        EXPECT_GE(events[1].time, opening + 1);
    }
}

}  // namespace
}  // namespace brackenfold_test
