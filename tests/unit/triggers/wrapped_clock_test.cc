// What the module does after 2038-01-19 03:14:07 UTC where it reads the
// clock through the C library's 32-bit functions (i386 before glibc 2.34):
// their seconds wrap to 1901-12-13 20:45:52 UTC, and the module takes the
// wrapped moment for now. Every moment it then converts lies inside the
// 32-bit range, so the 32-bit functions convert it as the 64-bit ones do.
#include <time.h>

#include <vector>

#include "engine_fixture.h"
#include "support/counted_string.h"
#include "port/wide_time.h"

namespace brackenfold_test {
namespace {

constexpr int64_t Real2040 = 2222164800;  // Friday 2040-06-01 12:00:00 UTC, 14:00 in Berlin
constexpr int64_t Wrapped2040 = Real2040 - (int64_t{1} << 32);  // Tuesday 1904-04-26 05:31:44 UTC

void* HideAll(const char*, const char*) { return nullptr; }

using WrappedClockTest = EngineTest;

// A wrap moves the clock back by 2^32 seconds: 49710 days (3 weekdays) and
// 6:28:16 of the day, and into the zone's rules of 1904.
TEST_F(WrappedClockTest, WindowsFollowTheWrappedDayAndTime) {
    SetZone("Europe/Berlin");
    std::vector<bool> narrowRuns = {false};
    if (sizeof(time_t) < 8) narrowRuns.push_back(true);
    for (bool narrow : narrowRuns) {
        SCOPED_TRACE(narrow ? "the 32-bit functions" : "the C library's own functions");
        const TimeSymbolLookup previous = narrow ? SetTimeSymbolLookup(HideAll) : nullptr;
        ClearTables();
        AddTime(1, 8 * 3600, 18 * 3600 - 1, 62);  // Monday to Friday 08:00-17:59: due at 14:00
        AddTime(2, 6 * 3600, 7 * 3600 - 1, 4);    // Tuesday 06:00-06:59
        ClearMessages();
        SetClock(CalendarTimeFromUnixSeconds(Wrapped2040));
        EXPECT_EQ(LocalUtcOffsetMinutes(), 60);  // CET: Berlin had no summer time in 1904
        EXPECT_STREQ(FormatCurrentTime("%a %Y-%m-%d %H:%M:%S", false).Characters(),
                     "Tue 1904-04-26 06:31:44");
        SetClock(Clock() + 250);
        Pass(CalendarNow(true), LocalUtcOffsetMinutes());
        EXPECT_FALSE(IsActive(1));
        EXPECT_TRUE(IsActive(2));
        // The event's Time is the low 32 bits of an unsigned division of the
        // milliseconds since 1970, which for a moment before 1970 stands for
        // no moment at all: (2^64 - 2072802495750) / 1000, whose low 32 bits
        // read as -801492177; Milliseconds is the remainder of the same
        // unsigned value, 866.
        ASSERT_EQ(Texts().size(), 1u);
        EXPECT_NE(Texts()[0].find(" Alarm=\"1\" Time=\"-801492177\" Milliseconds=\"866\" "),
                  std::string::npos)
            << Texts()[0];
        if (narrow) SetTimeSymbolLookup(previous);
    }
}

// A soft trigger that is on when the clock wraps is stamped 136 years ahead
// of the clock, so no pass finds its hold time over: it stays on until its
// next alarm, which stamps it with the wrapped clock.
TEST_F(WrappedClockTest, SoftTriggerOnAtTheWrapStaysOnUntilItsNextAlarm) {
    AddSoft(3);
    SetClock(CalendarTimeFromUnixSeconds(NarrowTimeLast));
    Alarm(3, 1);
    const CalendarTime wrapped = CalendarTimeFromUnixSeconds(NarrowTimeFirst);
    SetClock(wrapped + 3600000);
    Pass(wrapped + 6000);
    Pass(wrapped + 3600000);
    EXPECT_TRUE(IsOn(3));
    ClearMessages();
    Alarm(3, 1);
    EXPECT_TRUE(Texts().empty());
    Pass(wrapped + 3600000 + 5001);
    EXPECT_FALSE(IsOn(3));
}

}  // namespace
}  // namespace brackenfold_test
