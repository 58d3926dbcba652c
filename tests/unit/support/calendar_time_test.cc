/*
 * Checks the conversions between a calendar time, a count of milliseconds from 0001-01-01, and
 * dates, times of day, weekdays and struct tm, and then the readings of the current time built on
 * them. The conversion tests work on tables of edge values, a walk over the whole calendar and the
 * C library's UTC conversion as a reference. The clock tests replace the clock source with a fixed
 * reading and switch the TZ variable. Both are state of the whole process, so a scope object saves
 * them and puts them back. Within such a test the zone and the fake reading must be set before the
 * current time is read.
 */
#include "support/calendar_time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "port/wide_time.h"

namespace brackenfold {
namespace {

// The valid range includes both ends, 0 and MaxCalendarTime. As 0 is a real moment, failure needs
// a marker of its own, NoCalendarTime, which lies outside the range.
TEST(CalendarTimeTest, ValidRange) {
    struct Case {
        CalendarTime time;
        bool valid;
    } cases[] = {
        {0, true},
        {MaxCalendarTime, true},
        {MaxCalendarTime + 1, false},
        {NoCalendarTime, false},
        {INT64_MIN, false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsValidCalendarTime(c.time), c.valid) << c.time;
}

// Both tables are indexed by the month number from 1 and describe a common year. A cumulative
// entry includes its own month, so entry 2 is 31 + 28 = 59, and entry 0 is the empty sum.
TEST(CalendarTimeTest, Tables) {
    int32_t sum = 0;
    for (int m = 1; m <= 12; ++m) {
        sum += MonthLengthTable[m];
        EXPECT_EQ(CumulativeDaysTable[m], sum) << m;
    }
    EXPECT_EQ(CumulativeDaysTable[0], 0);
    EXPECT_EQ(CumulativeDaysTable[12], 365);
    EXPECT_EQ(MonthLengthTable[2], 28);
}

TEST(CalendarTimeTest, LeapYearsAndMonths) {
    // The years 0 and -4 divide by 4 but count as common, because years before 1 are never leap
    // here. 100 and 1900 fail the century rule that 1600 and 2000 pass.
    struct LeapCase {
        int32_t year;
        bool leap;
    } leaps[] = {{2000, true},  {2004, true}, {1600, true}, {4, true},    {1900, false},
                 {2001, false}, {0, false},   {-4, false},  {100, false}, {9999, false}};
    for (const LeapCase& c : leaps) EXPECT_EQ(IsLeapYear(c.year), c.leap) << c.year;

    // The running total takes in the leap day from February on: March 2000 gives 31 + 29 + 31 =
    // 91. A month outside 1 to 12 yields 0 from both functions instead of reading past a table.
    struct MonthCase {
        int32_t year, month, inMonth, throughMonth;
    } months[] = {
        {2000, 2, 29, 60},   {1999, 2, 28, 59}, {2000, 1, 31, 31}, {1999, 12, 31, 365},
        {2000, 12, 31, 366}, {2000, 0, 0, 0},   {2000, 13, 0, 0},  {2000, -1, 0, 0},
        {2000, 3, 31, 91},   {1900, 2, 28, 59},
    };
    for (const MonthCase& c : months) {
        EXPECT_EQ(DaysInMonth(c.year, c.month), c.inMonth) << c.year << "-" << c.month;
        EXPECT_EQ(DaysThroughMonth(c.year, c.month), c.throughMonth) << c.year << "-" << c.month;
    }
}

// A date converts to its first millisecond: 2000-02-29 is day 730178, times 86400000 gives
// 63087379200000. The last valid date therefore starts one day's length before MaxCalendarTime +
// 1. Impossible dates, and years outside 1 to 9999, give NoCalendarTime.
TEST(CalendarTimeTest, DateToCalendarTimeExamples) {
    struct Case {
        int32_t year, month, day;
        CalendarTime expected;
    } cases[] = {
        {1, 1, 1, 0},
        {2000, 2, 29, 63087379200000},
        {1970, 1, 1, UnixEpochCalendarTime},
        {9999, 12, 31, MaxCalendarTime + 1 - MillisecondsPerDay},
        {1900, 2, 29, NoCalendarTime},
        {2001, 2, 29, NoCalendarTime},
        {10000, 1, 1, NoCalendarTime},
        {0, 12, 31, NoCalendarTime},
        {2000, 13, 1, NoCalendarTime},
        {2000, 0, 1, NoCalendarTime},
        {2000, 4, 31, NoCalendarTime},
        {2000, 1, 0, NoCalendarTime},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DateToCalendarTime(c.year, c.month, c.day), c.expected)
            << c.year << "-" << c.month << "-" << c.day;
        // The separate validity check must accept exactly the dates that the conversion accepts.
        EXPECT_EQ(IsValidDate(c.year, c.month, c.day), c.expected != NoCalendarTime);
    }
}

// Day numbers at the edges of the 400-, 100-, 4- and 1-year cycles.
TEST(CalendarTimeTest, SplitCalendarDateAtCycleBoundaries) {
    // The last day of a cycle is where plain division goes wrong. Day 1460 is 31 December of leap
    // year 4, yet 1460 / 365 is 4, which would already point to year 5. Day 146096 ends the
    // 400-year cycle in the same way.
    struct Case {
        int64_t dayNumber;
        int32_t year, month, day;
    } cases[] = {
        {0, 1, 1, 1},
        {364, 1, 12, 31},
        {365, 2, 1, 1},
        {1459, 4, 12, 30},
        {1460, 4, 12, 31},
        {1461, 5, 1, 1},
        {36523, 100, 12, 31},
        {36524, 101, 1, 1},
        {146096, 400, 12, 31},
        {146097, 401, 1, 1},
        {146097 + 59, 401, 3, 1},
        {730178, 2000, 2, 29},
        {730179, 2000, 3, 1},
        {MaxDayNumber, 9999, 12, 31},
    };
    for (const Case& c : cases) {
        // No valid date contains -1, so an output that was not written shows up.
        int32_t year = -1, month = -1, day = -1;
        // The last millisecond of the day must land on the same date.
        CalendarTime time = c.dayNumber * MillisecondsPerDay + MillisecondsPerDay - 1;
        EXPECT_TRUE(SplitCalendarDate(time, &year, &month, &day)) << c.dayNumber;
        EXPECT_EQ(year, c.year) << c.dayNumber;
        EXPECT_EQ(month, c.month) << c.dayNumber;
        EXPECT_EQ(day, c.day) << c.dayNumber;
    }
}

TEST(CalendarTimeTest, SplitCalendarDateRejectsInvalid) {
    // One value just past the end, one a whole day before the start, and the largest 64-bit value.
    // On failure the outputs are set to 0, not left at the 7 they start with.
    for (CalendarTime time : {MaxCalendarTime + 1, CalendarTime{-MillisecondsPerDay}, INT64_MAX}) {
        int32_t year = 7, month = 7, day = 7;
        EXPECT_FALSE(SplitCalendarDate(time, &year, &month, &day)) << time;
        EXPECT_EQ(year, 0);
        EXPECT_EQ(month, 0);
        EXPECT_EQ(day, 0);
    }
}

// Walks every date from 0001-01-01 to 9999-12-31 by calendar rules alone and
// checks both conversions against a running day counter.
TEST(CalendarTimeTest, EveryDayRoundTrips) {
    int64_t dayNumber = 0;
    int failures = 0;
    for (int32_t year = 1; year <= 9999; ++year) {
        for (int32_t month = 1; month <= 12; ++month) {
            // The day counter moves in the loop header together with the day and is never reset,
            // so it runs on across months and years.
            for (int32_t day = 1; day <= DaysInMonth(year, month); ++day, ++dayNumber) {
                CalendarTime start = DateToCalendarTime(year, month, day);
                int32_t y, m, d;
                // The counter stays below the 86400000 milliseconds of a day, so the remainder is
                // the counter itself. Each date is thus split at a different time of day, up to
                // about an hour past midnight, and must still give the same date.
                bool ok = SplitCalendarDate(start + (dayNumber % MillisecondsPerDay), &y, &m, &d);
                if (start != dayNumber * MillisecondsPerDay || !ok || y != year || m != month ||
                    d != day) {
                    // Reports only the first five mismatches, as a systematic error could produce
                    // millions; the total is checked at the end.
                    if (++failures <= 5) {
                        ADD_FAILURE() << year << "-" << month << "-" << day << " -> " << start
                                      << " -> " << y << "-" << m << "-" << d;
                    }
                }
            }
        }
    }
    EXPECT_EQ(failures, 0);
    // After the last date the counter has moved one past it, so this also proves that the month
    // lengths add up to the full range.
    EXPECT_EQ(dayNumber, MaxDayNumber + 1);
}

TEST(CalendarTimeTest, TimeOfDay) {
    // Each field is tried at its limit and just beyond, so 23:59:59.999 is the last valid time and
    // 24:00 is not one.
    struct ValidCase {
        int32_t hour, minute, second, millisecond;
        bool valid;
    } valids[] = {
        {0, 0, 0, 0, true},   {23, 59, 59, 999, true}, {24, 0, 0, 0, false}, {0, 60, 0, 0, false},
        {0, 0, 60, 0, false}, {0, 0, 0, 1000, false},  {-1, 0, 0, 0, false}, {0, 0, 0, -1, false},
    };
    for (const ValidCase& c : valids) {
        EXPECT_EQ(IsValidTimeOfDay(c.hour, c.minute, c.second, c.millisecond), c.valid)
            << c.hour << ":" << c.minute << ":" << c.second << "." << c.millisecond;
    }

    // Unlike the validity check, the sum does not limit single fields; only the total must be in
    // range. 24 hours give 86400000, and 1 hour with -1 minute gives 3600000 - 60000 = 3540000. A
    // lone -1 second makes the total negative and is refused, as is the last row, whose total lies
    // beyond MaxCalendarTime.
    struct SumCase {
        int32_t hour, minute, second, millisecond;
        CalendarTime expected;
    } sums[] = {
        {24, 0, 0, 0, 86400000},
        {0, 0, -1, 0, NoCalendarTime},
        {12, 34, 56, 789, 45296789},
        {0, 0, 0, 0, 0},
        {1, -1, 0, 0, 3540000},
        // Each product is formed in 64 bits: no 32-bit overflow.
        {1000, 0, 0, 0, 3600000000},
        {0, 100000, 0, 0, 6000000000},
        {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, NoCalendarTime},
    };
    for (const SumCase& c : sums) {
        EXPECT_EQ(TimeOfDayToCalendarTime(c.hour, c.minute, c.second, c.millisecond), c.expected)
            << c.hour << ":" << c.minute << ":" << c.second << "." << c.millisecond;
    }
}

TEST(CalendarTimeTest, SplitTimeOfDay) {
    // Whole days drop out of the result: 63087510896789 is day 730179 plus 45296789 ms, which is
    // 12:34:56.789, and 86400000 is midnight again. Invalid times return false and set the fields
    // to 0.
    struct Case {
        CalendarTime time;
        bool ok;
        int32_t hour, minute, second, millisecond;
    } cases[] = {
        {63087510896789, true, 12, 34, 56, 789},  {0, true, 0, 0, 0, 0},
        {MaxCalendarTime, true, 23, 59, 59, 999}, {86400000, true, 0, 0, 0, 0},
        {NoCalendarTime, false, 0, 0, 0, 0},      {MaxCalendarTime + 1, false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        int32_t h = 9, m = 9, s = 9, ms = 9;
        EXPECT_EQ(SplitTimeOfDay(c.time, &h, &m, &s, &ms), c.ok) << c.time;
        EXPECT_EQ(h, c.hour) << c.time;
        EXPECT_EQ(m, c.minute) << c.time;
        EXPECT_EQ(s, c.second) << c.time;
        EXPECT_EQ(ms, c.millisecond) << c.time;
        // Filled again so that the call without milliseconds has to write its three outputs
        // itself.
        h = m = s = 9;
        EXPECT_EQ(SplitTimeOfDay(c.time, &h, &m, &s), c.ok) << c.time;
        EXPECT_EQ(h, c.hour) << c.time;
        EXPECT_EQ(m, c.minute) << c.time;
        EXPECT_EQ(s, c.second) << c.time;
    }
}

TEST(CalendarTimeTest, Weekday) {
    // Sunday is 0, and day 0 is a Monday, so the weekday is the day number plus 1, modulo 7:
    // 730179 + 1 leaves 3, a Wednesday. NoCalendarTime is not refused but gives an ordinary
    // weekday, so a caller has to check validity itself.
    struct Case {
        CalendarTime time;
        int32_t weekday;
    } cases[] = {
        {0, 1},                                    // 0001-01-01, Monday
        {UnixEpochCalendarTime, 4},                // Thursday
        {NoCalendarTime, 1},                       // not tested first
        {63087510896789, 3},                       // 2000-03-01, Wednesday
        {DateToCalendarTime(2024, 1, 7), 0},       // Sunday
        {DateToCalendarTime(2024, 1, 13) + 1, 6},  // Saturday
        {MaxCalendarTime, 5},                      // 9999-12-31, Friday
    };
    for (const Case& c : cases) EXPECT_EQ(CalendarWeekday(c.time), c.weekday) << c.time;
}

TEST(CalendarTimeTest, ToBrokenDownTimeOfExample) {
    struct tm record;
    // The filler makes sure that each field checked below was written, including the zone fields,
    // which must come out as 0 and null.
    memset(&record, 0x5a, sizeof(record));
    ASSERT_EQ(ToBrokenDownTime(63087510896789, &record), &record);
    // struct tm counts years from 1900 and months and days of the year from 0, so March 2000 is
    // year 100, month 2, and 1 March is day 31 + 29 = 60.
    EXPECT_EQ(record.tm_year, 100);
    EXPECT_EQ(record.tm_mon, 2);
    EXPECT_EQ(record.tm_mday, 1);
    EXPECT_EQ(record.tm_yday, 60);
    EXPECT_EQ(record.tm_wday, 3);
    EXPECT_EQ(record.tm_hour, 12);
    EXPECT_EQ(record.tm_min, 34);
    EXPECT_EQ(record.tm_sec, 56);
    EXPECT_EQ(record.tm_isdst, 0);
    EXPECT_EQ(record.tm_gmtoff, 0);
    EXPECT_EQ(record.tm_zone, nullptr);

    // An invalid time is reported by a null result in place of the record's address.
    EXPECT_EQ(ToBrokenDownTime(NoCalendarTime, &record), nullptr);
    EXPECT_EQ(ToBrokenDownTime(MaxCalendarTime + 1, &record), nullptr);
}

// Cross-check against the C library's own UTC conversion, before 1970, at
// leap days and past the 32-bit time_t limit (through its 64-bit entry
// points on i386).
TEST(CalendarTimeTest, ToBrokenDownTimeMatchesGmtime) {
    // The value -1 is 1969-12-31 23:59:59, which comes out right only if the division into days
    // rounds down. 951782400 and 951868799 are the first and last second of 2000-02-29, and
    // 2147483647 and 2147483648 lie on either side of the 32-bit limit.
    const int64_t unixSeconds[] = {
        -62135596800,  // 0001-01-01
        -2208988800,   // 1900-01-01
        -1,           0,          951782400,  951868799,  1709164800,
        2147483647,   2147483648, 2222164800, 4102444800,
        253402300799,  // 9999-12-31 23:59:59
    };
    for (int64_t seconds : unixSeconds) {
        struct tm expected, actual;
        ASSERT_TRUE(UtcTimeAt(seconds, &expected)) << seconds;
        ASSERT_NE(ToBrokenDownTime(CalendarTimeFromUnixSeconds(seconds), &actual), nullptr)
            << seconds;
        EXPECT_EQ(actual.tm_year, expected.tm_year) << seconds;
        EXPECT_EQ(actual.tm_mon, expected.tm_mon) << seconds;
        EXPECT_EQ(actual.tm_mday, expected.tm_mday) << seconds;
        EXPECT_EQ(actual.tm_yday, expected.tm_yday) << seconds;
        EXPECT_EQ(actual.tm_wday, expected.tm_wday) << seconds;
        EXPECT_EQ(actual.tm_hour, expected.tm_hour) << seconds;
        EXPECT_EQ(actual.tm_min, expected.tm_min) << seconds;
        EXPECT_EQ(actual.tm_sec, expected.tm_sec) << seconds;
    }
}

// ---- Clock seam and time zones ----

// The fake clock reading; tests set it before reading the clock.
SystemTime fakeNow;
// Returns the same reading until a test changes it, so several calls in a row see one and the same
// moment.
SystemTime ReadFakeClock() { return fakeNow; }

// Installs the fake clock and a time zone for one test; restores both.
class ScopedClockAndZone {
  public:
    // Installing a source returns the one it replaces, which the destructor puts back.
    ScopedClockAndZone() : previousSource_(SetSystemClockSource(ReadFakeClock)) {
        const char* tz = getenv("TZ");
        // An unset TZ and an empty one mean different things to the C library, so whether it was
        // set is kept apart from its value. The value is copied because a later setenv may
        // invalidate the pointer from getenv.
        hadTz_ = tz != nullptr;
        if (hadTz_) previousTz_ = tz;
    }
    ~ScopedClockAndZone() {
        SetSystemClockSource(previousSource_);
        if (hadTz_) {
            setenv("TZ", previousTz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // Must come after TZ is restored, or later tests would go on with the zone of this one.
        RefreshTimeZone();
    }
    // Changes the variable and refreshes the zone in one step, so that no reading falls between
    // the two.
    void SetZone(const char* tz) {
        setenv("TZ", tz, 1);
        RefreshTimeZone();
    }

  private:
    SystemClockSource previousSource_;
    bool hadTz_;
    std::string previousTz_;
};

TEST(CalendarTimeTest, ClockSourceIsInstalledAndRestored) {
    SystemClockSource previous = SetSystemClockSource(ReadFakeClock);
    // Null stands for the system clock. This holds only while every other test puts back the
    // source it replaced.
    EXPECT_EQ(previous, nullptr);
    EXPECT_EQ(SetSystemClockSource(nullptr), ReadFakeClock);
    // Back on the system clock: the reading is a moment in this century.
    CalendarTime now = CalendarNow(true);
    EXPECT_GT(now, DateToCalendarTime(2020, 1, 1));
    EXPECT_LT(now, DateToCalendarTime(2200, 1, 1));
}

TEST(CalendarTimeTest, CalendarNowUtcFromClockReading) {
    ScopedClockAndZone scope;
    scope.SetZone("Asia/Kolkata");  // the UTC form must ignore the zone
    // Microseconds count forward from the second, also before 1970: -1 s with 500000 µs is half a
    // second before the epoch, hence -500 ms. In the third row 1000 µs is the last millisecond
    // digit of 23:59:59.001.
    struct Case {
        int64_t seconds;
        int32_t microseconds;
        CalendarTime expected;
    } cases[] = {
        {0, 0, UnixEpochCalendarTime},
        {0, 999999, UnixEpochCalendarTime + 999},  // sub-millisecond part dropped
        {951868799, 1000, DateToCalendarTime(2000, 2, 29) + 86399001},
        {-1, 500000, UnixEpochCalendarTime - 500},
        {-86401, 0, DateToCalendarTime(1969, 12, 30) + 86399000},
    };
    for (const Case& c : cases) {
        fakeNow = SystemTime{c.seconds, c.microseconds};
        EXPECT_EQ(CalendarNow(true), c.expected) << c.seconds << "." << c.microseconds;
        // The conversion of a given reading must match what CalendarNow makes of the same reading
        // taken from the clock.
        EXPECT_EQ(CalendarTimeFromSystemTime(fakeNow, true), c.expected);
    }
}

// Offsets under several zones after RefreshTimeZone, including both sides
// of a daylight-saving change in New York.
TEST(CalendarTimeTest, LocalOffsetAndLocalNowFollowTheZone) {
    ScopedClockAndZone scope;
    // Offsets are minutes to add to UTC, so zones west of it are negative. At 1710053999 UTC is
    // 06:59:59, and 300 minutes less is 01:59:59 in New York; one second later the offset is -240
    // and the local clock jumps to 03:00:00.
    struct Case {
        const char* tz;
        int64_t seconds;
        int32_t offsetMinutes;
    } cases[] = {
        {"UTC", 1710054000, 0},
        {"Asia/Kolkata", 1710054000, 330},
        {"America/New_York", 1710053999, -300},  // 2024-03-10 01:59:59 EST
        {"America/New_York", 1710054000, -240},  // 03:00:00 EDT
        {"America/New_York", 1730613599, -240},  // 2024-11-03 01:59:59 EDT
        {"America/New_York", 1730613600, -300},  // 01:00:00 EST
        {"Europe/Berlin", 1710054000, 60},
        {"UTC", 1710054000, 0},  // back again: the zone is re-read each time
    };
    for (const Case& c : cases) {
        scope.SetZone(c.tz);
        fakeNow = SystemTime{c.seconds, 250000};
        CalendarTime utc = CalendarTimeFromUnixSeconds(fakeNow.Seconds) + 250;
        // This form takes the moment from the clock, here the fake one, while the next is given
        // it; both must find the same offset.
        EXPECT_EQ(LocalUtcOffsetMinutes(), c.offsetMinutes) << c.tz << " " << c.seconds;
        EXPECT_EQ(LocalUtcOffsetMinutesAt(fakeNow.Seconds), c.offsetMinutes) << c.tz;
        EXPECT_EQ(CalendarNow(true), utc) << c.tz;
        EXPECT_EQ(CalendarNow(false), utc + int64_t{c.offsetMinutes} * 60000)
            << c.tz << " " << c.seconds;
        // The local wall clock agrees with the C library's local conversion.
        struct tm expected, actual;
        // An independent reference: a wrong offset used consistently by the functions under test
        // would still differ from this.
        ASSERT_TRUE(LocalTimeAt(fakeNow.Seconds, &expected));
        ASSERT_NE(ToBrokenDownTime(CalendarNow(false), &actual), nullptr);
        EXPECT_EQ(actual.tm_hour, expected.tm_hour) << c.tz << " " << c.seconds;
        EXPECT_EQ(actual.tm_min, expected.tm_min) << c.tz << " " << c.seconds;
        EXPECT_EQ(actual.tm_mday, expected.tm_mday) << c.tz << " " << c.seconds;
    }
}

// A moment after 2038-01-19 03:14:07 UTC: the 32-bit build must not wrap.
TEST(CalendarTimeTest, ClockBeyond2038) {
    // A precondition for the rest: without the 64-bit entry points a 32-bit build cannot represent
    // the moment used here, so the test stops at once with a clear message.
    ASSERT_TRUE(WideTimeInUse()) << "the C library's 64-bit time entry points are not in use";
    ScopedClockAndZone scope;
    const int64_t seconds = 2222164800;  // 2040-06-01 12:00:00 UTC
    fakeNow = SystemTime{seconds, 123456};
    // 123456 µs contribute 123 ms, the rest being dropped.
    const CalendarTime utc = DateToCalendarTime(2040, 6, 1) + 12 * 3600000 + 123;
    // Berlin is on summer time in June, so noon UTC is 14:00 there, still on the same date.
    struct Case {
        const char* tz;
        int32_t offsetMinutes;
        int32_t localHour;
    } cases[] = {{"UTC", 0, 12}, {"Europe/Berlin", 120, 14}};
    for (const Case& c : cases) {
        scope.SetZone(c.tz);
        EXPECT_EQ(CalendarNow(true), utc) << c.tz;
        EXPECT_EQ(LocalUtcOffsetMinutes(), c.offsetMinutes) << c.tz;
        CalendarTime local = CalendarNow(false);
        EXPECT_EQ(local, utc + int64_t{c.offsetMinutes} * 60000) << c.tz;
        struct tm record;
        ASSERT_NE(ToBrokenDownTime(local, &record), nullptr);
        EXPECT_EQ(record.tm_year, 140) << c.tz;
        EXPECT_EQ(record.tm_mon, 5) << c.tz;
        EXPECT_EQ(record.tm_mday, 1) << c.tz;
        EXPECT_EQ(record.tm_wday, 5) << c.tz;  // Friday
        // 2040 is a leap year: 31 + 29 + 31 + 30 + 31 = 152 days come before 1 June.
        EXPECT_EQ(record.tm_yday, 152) << c.tz;
        EXPECT_EQ(record.tm_hour, c.localHour) << c.tz;
        EXPECT_EQ(record.tm_min, 0) << c.tz;
    }
}

// On the real clock: the two forms differ by the offset. The local reading
// falls between two UTC readings taken around it, however far apart they are.
TEST(CalendarTimeTest, RealClockLocalMinusUtcIsOffset) {
    ScopedClockAndZone scope;
    // Puts the system clock back in place of the fake that the scope has just installed; the scope
    // still restores the earlier source and zone at the end.
    SetSystemClockSource(nullptr);
    scope.SetZone("Asia/Kolkata");
    const CalendarTime before = CalendarNow(true);
    const CalendarTime local = CalendarNow(false);
    const CalendarTime after = CalendarNow(true);
    // Taking the offset off the local reading gives its moment in UTC, which can be compared with
    // the readings before and after it. Kolkata has no daylight saving, so the offset cannot
    // change between the calls.
    const CalendarTime utc = local - int64_t{LocalUtcOffsetMinutes()} * 60000;
    EXPECT_EQ(LocalUtcOffsetMinutes(), 330);
    EXPECT_GE(utc, before);
    EXPECT_LE(utc, after);
}

}  // namespace
}  // namespace brackenfold
