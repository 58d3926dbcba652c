// The C library's time with 64-bit seconds: through the 64-bit entry points
// where the running C library has them, and (where time_t has 32 bits)
// through the 32-bit functions with their 2038 limit where it has not.
#include "port/wide_time.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "support/calendar_time.h"
#include "support/counted_string.h"

namespace brackenfold {
namespace {

// Converts moments on both sides of the 32-bit limits to calendar fields and back, and compares
// clock reads with the kernel's. WideTimeTest uses the symbol lookup as it stands; NarrowTimeTest
// replaces it so that entry points seem absent, and is skipped where time_t has 64 bits. The
// lookup, the TZ variable and the clock source are shared by the whole process, so whatever a test
// changes is put back at its end. This moment lies beyond the 32-bit range.
constexpr int64_t Moment2040 = 2222164800;  // 2040-06-01 12:00:00 UTC

// Sets TZ for one test and restores it.
class ScopedZone {
  public:
    explicit ScopedZone(const char* tz) {
        const char* old = getenv("TZ");
        hadTz_ = old != nullptr;
        // Copied before Set runs, because setenv may invalidate the pointer that getenv returned.
        // hadTz_ keeps an unset TZ apart from an empty one, which is a setting of its own.
        if (hadTz_) previousTz_ = old;
        Set(tz);
    }
    ~ScopedZone() {
        if (hadTz_) {
            setenv("TZ", previousTz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // Needed after each change of TZ, since localtime_r, unlike localtime, is not required to
        // look at the variable again.
        RefreshTimeZone();
    }
    // Saves nothing, so a test can switch zones repeatedly and the destructor still restores the
    // value from before construction.
    void Set(const char* tz) {
        setenv("TZ", tz, 1);
        RefreshTimeZone();
    }

  private:
    bool hadTz_;
    std::string previousTz_;
};

// The offset is part of the text, so two records with equal clock fields but different zone
// offsets compare unequal.
std::string Format(const struct tm& record) {
    char text[64];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &record);
    return text;
}

int64_t KernelSeconds() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

TEST(WideTimeTest, ConversionsBeyond2038) {
    ASSERT_TRUE(WideTimeInUse()) << "the C library of this machine has the 64-bit entry points";
    ScopedZone zone("Europe/Berlin");
    // The rows step over both ends of the 32-bit range. NarrowTimeLast is 03:14:07 UTC, hence
    // 04:14:07 in Berlin, and the next row is one second later.
    struct Case {
        const char* local;
        int64_t seconds;
    } cases[] = {
        {"2024-03-29 23:00:00 +0100", 1711749600},
        {"2038-01-19 04:14:07 +0100", NarrowTimeLast},
        {"2038-01-19 04:14:08 +0100", NarrowTimeLast + 1},
        {"2040-06-01 14:00:00 +0200", Moment2040},
        {"1970-01-01 00:59:59 +0100", -1},  // mktime's -1 that is a moment
        {"1901-12-13 21:45:51 +0100", NarrowTimeFirst - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.local);
        struct tm record;
        ASSERT_TRUE(LocalTimeAt(c.seconds, &record));
        EXPECT_EQ(Format(record), c.local);
        // Makes the conversion work out daylight saving time itself: for June 2040 it must arrive
        // at +0200 unaided.
        record.tm_isdst = -1;
        int64_t made = 0;
        // Success is returned apart from the value, so -1 can be a valid moment here.
        ASSERT_TRUE(MakeLocalTime(&record, &made));
        EXPECT_EQ(made, c.seconds);
    }
    struct tm utc;
    ASSERT_TRUE(UtcTimeAt(Moment2040, &utc));
    EXPECT_EQ(Format(utc), "2040-06-01 12:00:00 +0000");
}

TEST(WideTimeTest, ClockReadsWhatTheKernelReads) {
    int64_t seconds = 0;
    // Starts outside the accepted range, so a value that was never written fails the check.
    int32_t microseconds = -1;
    // Reading the kernel's clock on both sides keeps the check valid even if a second begins in
    // between.
    const int64_t before = KernelSeconds();
    ReadWallClock(&seconds, &microseconds);
    const int64_t after = KernelSeconds();
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    EXPECT_GE(microseconds, 0);
    EXPECT_LE(microseconds, 999999);
}

// ---- The 32-bit functions, with the 64-bit entry points hidden ----

void* HideAll(const char*, const char*) { return nullptr; }

// Finds every entry point but the local conversion.
void* HideLocalTime(const char* name, const char* version) {
    if (strcmp(name, "__localtime64_r") == 0) return nullptr;
    return dlvsym(RTLD_DEFAULT, name, version);
}

// Read anew at each call of ReadFakeClock, so a test moves the time by assigning to it.
SystemTime fakeNow;
SystemTime ReadFakeClock() { return fakeNow; }

class NarrowTimeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (sizeof(time_t) >= 8) {
            GTEST_SKIP() << "time_t has 64 bits here: the C library's own functions always serve";
        }
        previous_ = SetTimeSymbolLookup(HideAll);
    }
    void TearDown() override {
        // TearDown runs even after a skip. The same size test keeps it from installing a previous_
        // that SetUp never filled.
        if (sizeof(time_t) < 8) SetTimeSymbolLookup(previous_);
    }

    TimeSymbolLookup previous_ = nullptr;
};

TEST_F(NarrowTimeTest, AgreesWithTheWideFunctionsUpTo2038AndKnowsNothingBeyond) {
    ScopedZone zone("UTC");
    // Both limits are included. 1730613600 is 06:00 UTC on 2024-11-03, when New York clocks go
    // back from 02:00 to 01:00.
    const int64_t inside[] = {NarrowTimeFirst, -1, 0, 1711749600, 1730613600, NarrowTimeLast};
    const int64_t outside[] = {NarrowTimeFirst - 1, NarrowTimeLast + 1, Moment2040};
    for (const char* tz : {"UTC", "Europe/Berlin", "America/New_York"}) {
        zone.Set(tz);
        for (int64_t seconds : inside) {
            SCOPED_TRACE(std::string(tz) + " " + std::to_string(seconds));
            // A null lookup brings the 64-bit entry points back, so each moment is converted both
            // ways in the same zone.
            SetTimeSymbolLookup(nullptr);
            ASSERT_TRUE(WideTimeInUse());
            struct tm wideLocal, wideUtc, narrowLocal, narrowUtc;
            ASSERT_TRUE(LocalTimeAt(seconds, &wideLocal));
            ASSERT_TRUE(UtcTimeAt(seconds, &wideUtc));
            SetTimeSymbolLookup(HideAll);
            ASSERT_FALSE(WideTimeInUse());
            ASSERT_TRUE(LocalTimeAt(seconds, &narrowLocal));
            ASSERT_TRUE(UtcTimeAt(seconds, &narrowUtc));
            EXPECT_EQ(Format(narrowLocal), Format(wideLocal));
            EXPECT_EQ(Format(narrowUtc), Format(wideUtc));
            int64_t made = 0;
            // tm_isdst stays as converted: 01:00 in New York occurs twice on that November day,
            // and the flag tells which one is meant.
            ASSERT_TRUE(MakeLocalTime(&narrowLocal, &made));
            EXPECT_EQ(made, seconds);
        }
        // The entry points are still hidden here, from the last pass of the loop above.
        for (int64_t seconds : outside) {
            SCOPED_TRACE(std::string(tz) + " " + std::to_string(seconds));
            struct tm record;
            EXPECT_FALSE(LocalTimeAt(seconds, &record));
            EXPECT_FALSE(UtcTimeAt(seconds, &record));
        }
        // 2040-06-01 14:00:00 as a local time cannot be made either.
        struct tm local = {};
        // Years count from 1900 and months from 0, so 140 and 5 mean June 2040.
        local.tm_year = 140;
        local.tm_mon = 5;
        local.tm_mday = 1;
        local.tm_hour = 14;
        local.tm_isdst = -1;
        int64_t made = 0;
        EXPECT_FALSE(MakeLocalTime(&local, &made)) << tz;
    }
}

TEST_F(NarrowTimeTest, ClockReadsWhatTheKernelReads) {
    int64_t seconds = 0;
    int32_t microseconds = -1;
    const int64_t before = KernelSeconds();
    ReadWallClock(&seconds, &microseconds);
    const int64_t after = KernelSeconds();
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    EXPECT_GE(microseconds, 0);
    EXPECT_LE(microseconds, 999999);
}

// One missing entry point and none of the others is used: the clock and the
// conversions agree about which moments exist.
TEST_F(NarrowTimeTest, OneMissingEntryPointLeavesAllNarrow) {
    SetTimeSymbolLookup(HideLocalTime);
    EXPECT_FALSE(WideTimeInUse());
    struct tm record;
    // The UTC conversion's own entry point can be found through this lookup, yet it is not used
    // and the moment is refused.
    EXPECT_FALSE(UtcTimeAt(Moment2040, &record));
    // The setter returns the lookup it replaces, which is what SetUp and TearDown rely on.
    EXPECT_EQ(SetTimeSymbolLookup(nullptr), HideLocalTime);
    EXPECT_TRUE(WideTimeInUse());
    EXPECT_TRUE(UtcTimeAt(Moment2040, &record));
}

// What the module makes of a moment that the C library cannot convert: the
// zone counts as UTC and the formatted current time is empty.
TEST_F(NarrowTimeTest, ModuleTimeBeyond2038) {
    ScopedZone zone("Europe/Berlin");
    const SystemClockSource previousClock = SetSystemClockSource(ReadFakeClock);
    fakeNow = SystemTime{1711749600, 0};  // 2024-03-29 22:00:00 UTC, 23:00 CET
    EXPECT_EQ(LocalUtcOffsetMinutes(), 60);
    // Calendar times count milliseconds: 60 minutes of 60000 make the one hour between local time
    // and UTC.
    EXPECT_EQ(CalendarNow(false) - CalendarNow(true), 60 * 60000);
    EXPECT_STREQ(FormatCurrentTime("%H:%M", false).Characters(), "23:00");
    EXPECT_STREQ(FormatCurrentTime("%H:%M", true).Characters(), "22:00");

    fakeNow = SystemTime{Moment2040, 0};
    // Berlin would be 120 minutes ahead in June, but without a conversion the offset falls back to
    // 0.
    EXPECT_EQ(LocalUtcOffsetMinutes(), 0);
    EXPECT_EQ(CalendarNow(false), CalendarNow(true));
    // The date and time still come out right without the C library: midnight of June 1 plus 12
    // hours of 3600000 ms is noon UTC.
    EXPECT_EQ(CalendarNow(true), DateToCalendarTime(2040, 6, 1) + 12 * 3600000);
    EXPECT_STREQ(FormatCurrentTime("%H:%M", false).Characters(), "");
    EXPECT_STREQ(FormatCurrentTime("%H:%M", true).Characters(), "");
    SetSystemClockSource(previousClock);
}

}  // namespace
}  // namespace brackenfold
