/*
 * Converts between a single count of milliseconds and dates, times of day, weekdays and struct tm.
 * A count splits into a day number, which the date arithmetic works on, and a remainder within the
 * day, which the time arithmetic works on. The current time comes from the installed source or the
 * wall clock, is moved to the year 1 epoch and, for local time, is shifted by the zone offset. The
 * clock source is atomic.
 */
#include "support/calendar_time.h"

#include <string.h>

#include <atomic>

#include "port/wide_time.h"

namespace brackenfold {

// Both tables describe a common year; DaysInMonth and DaysThroughMonth add the leap day, so other
// code should go through them.
const int32_t MonthLengthTable[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
const int32_t CumulativeDaysTable[13] = {0,   31,  59,  90,  120, 151, 181,
                                         212, 243, 273, 304, 334, 365};

namespace {

// Each span counts its leap days: 400 * 365 + 97, 100 * 365 + 24 and 4 * 365 + 1.
constexpr int32_t DaysPer400Years = 146097;
constexpr int32_t DaysPer100Years = 36524;
constexpr int32_t DaysPer4Years = 1461;
constexpr int32_t DaysPerYear = 365;

// Null means the system clock; kept atomic so that a test may swap it while
// other threads read the clock.
std::atomic<SystemClockSource> clockSource{nullptr};

SystemTime ReadGettimeofday() {
    SystemTime now;
    ReadWallClock(&now.Seconds, &now.Microseconds);
    return now;
}

}  // namespace

CalendarTime MakeCalendarTime(int32_t days, int32_t millisecondOfDay) {
    // Widened before multiplying, since 25 days already exceed 32 bits in milliseconds.
    return static_cast<int64_t>(days) * MillisecondsPerDay + millisecondOfDay;
}

bool IsLeapYear(int32_t year) {
    if (year <= 0) return false;
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int32_t DaysInMonth(int32_t year, int32_t month) {
    if (month < 1 || month > 12) return 0;
    return MonthLengthTable[month] + (month == 2 && IsLeapYear(year) ? 1 : 0);
}

int32_t DaysThroughMonth(int32_t year, int32_t months) {
    // Zero months gives 0, which DateToCalendarTime relies on for January.
    if (months < 1 || months > 12) return 0;
    return CumulativeDaysTable[months] + (months >= 2 && IsLeapYear(year) ? 1 : 0);
}

bool IsValidDate(int32_t year, int32_t month, int32_t day) {
    return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
           day <= DaysInMonth(year, month);
}

CalendarTime DateToCalendarTime(int32_t year, int32_t month, int32_t day) {
    if (!IsValidDate(year, month, day)) return NoCalendarTime;
    // Whole years before this one, with their leap days: for 1970-01-01, p is 1969 and 718685 +
    // 492 - 19 + 4 gives 719162, the UnixEpochDayNumber.
    int32_t p = year - 1;
    int32_t days =
        365 * p + p / 4 - p / 100 + p / 400 + DaysThroughMonth(year, month - 1) + day - 1;
    return MakeCalendarTime(days, 0);
}

bool SplitCalendarDate(CalendarTime time, int32_t* year, int32_t* month, int32_t* day) {
    int64_t dayNumber = time / MillisecondsPerDay;
    if (dayNumber < 0 || dayNumber > MaxDayNumber) {
        *year = 0;
        *month = 0;
        *day = 0;
        return false;
    }
    int32_t d = static_cast<int32_t>(dayNumber);
    int32_t c400 = d / DaysPer400Years;
    int32_t r400 = d % DaysPer400Years;
    int32_t c100 = r400 / DaysPer100Years;
    int32_t r100 = r400 % DaysPer100Years;
    // Day 146096 of a cycle divides into 4 centuries and 0 days; it is put back as day 36524 of
    // the fourth century, and the step for c1 below then yields 31 December of year 400.
    if (c100 == 4) {  // last day of a 400-year cycle
        c100 = 3;
        r100 += DaysPer100Years;
    }
    int32_t c4 = r100 / DaysPer4Years;
    int32_t r4 = r100 % DaysPer4Years;
    int32_t c1 = r4 / DaysPerYear;
    int32_t doy = r4 % DaysPerYear;
    if (c1 == 4) {  // 31 December of the leap year closing a 4-year cycle
        c1 = 3;
        doy += DaysPerYear;
    }
    int32_t y = 400 * c400 + 100 * c100 + 4 * c4 + c1 + 1;
    // No month is shorter than 29 days, so doy / 29 overshoots by at most one.
    int32_t g = doy / 29;
    // For doy 30 the guess is 1, but January holds 31 days, so g drops to 0 and the date is 31
    // January; doy 31 keeps g at 1 and gives 1 February.
    if (doy < DaysThroughMonth(y, g)) --g;
    *year = y;
    *month = g + 1;
    *day = doy + 1 - DaysThroughMonth(y, g);
    return true;
}

bool IsValidTimeOfDay(int32_t hour, int32_t minute, int32_t second, int32_t millisecond) {
    return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59 &&
           millisecond >= 0 && millisecond <= 999;
}

CalendarTime TimeOfDayToCalendarTime(int32_t hour, int32_t minute, int32_t second,
                                     int32_t millisecond) {
    // Only the total is checked, not the parts: 25 hours gives 90000000 and is accepted.
    int64_t sum = static_cast<int64_t>(hour) * 3600000 + static_cast<int64_t>(minute) * 60000 +
                  static_cast<int64_t>(second) * 1000 + millisecond;
    return IsValidCalendarTime(sum) ? sum : NoCalendarTime;
}

bool SplitTimeOfDay(CalendarTime time, int32_t* hour, int32_t* minute, int32_t* second,
                    int32_t* millisecond) {
    if (!IsValidCalendarTime(time)) {
        *hour = 0;
        *minute = 0;
        *second = 0;
        *millisecond = 0;
        return false;
    }
    int32_t t = static_cast<int32_t>(time % MillisecondsPerDay);
    *hour = t / 3600000;
    *minute = (t % 3600000) / 60000;
    *second = (t % 60000) / 1000;
    *millisecond = t % 1000;
    return true;
}

bool SplitTimeOfDay(CalendarTime time, int32_t* hour, int32_t* minute, int32_t* second) {
    int32_t millisecond;
    return SplitTimeOfDay(time, hour, minute, second, &millisecond);
}

CalendarTime CalendarTimeFromUnixSeconds(int64_t seconds) {
    return seconds * 1000 + UnixEpochCalendarTime;
}

SystemTime ReadSystemClock() {
    // Loaded once, so the pointer tested is the one called even if another thread swaps the source
    // in between.
    SystemClockSource source = clockSource.load();
    return source != nullptr ? source() : ReadGettimeofday();
}

int32_t LocalUtcOffsetMinutes() { return LocalUtcOffsetMinutesAt(ReadSystemClock().Seconds); }

int32_t LocalUtcOffsetMinutesAt(int64_t seconds) {
    struct tm local;
    // With an offset of 0, local time equals UTC for a moment that cannot be converted.
    if (!LocalTimeAt(seconds, &local)) return 0;
    return static_cast<int32_t>(local.tm_gmtoff / 60);
}

void RefreshTimeZone() { tzset(); }

CalendarTime CalendarTimeFromSystemTime(SystemTime now, bool utc) {
    // Division truncates toward zero, so a moment before 1970 may have a negative secondOfDay: -1
    // gives day 0 and -1000 ms, and the sum is still one second before the epoch.
    int64_t days = now.Seconds / 86400;
    int64_t secondOfDay = now.Seconds - 86400 * days;
    CalendarTime value =
        MakeCalendarTime(static_cast<int32_t>(days + UnixEpochDayNumber),
                         static_cast<int32_t>(secondOfDay * 1000 + now.Microseconds / 1000));
    if (utc) return value;
    // The offset is taken at the same reading, so both forms describe one moment.
    return value + static_cast<int64_t>(LocalUtcOffsetMinutesAt(now.Seconds)) * 60000;
}

CalendarTime CalendarNow(bool utc) { return CalendarTimeFromSystemTime(ReadSystemClock(), utc); }

int32_t CalendarWeekday(CalendarTime time) {
    // Day 0 is a Monday, hence the 1; 1970-01-01 gives 719163 mod 7 = 4, a Thursday.
    return static_cast<int32_t>((time / MillisecondsPerDay + 1) % 7);
}

struct tm* ToBrokenDownTime(CalendarTime time, struct tm* record) {
    memset(record, 0, sizeof(*record));
    int32_t year, month, day;
    if (!SplitCalendarDate(time, &year, &month, &day)) return nullptr;
    int32_t hour, minute, second;
    // A time from -86399999 to -1 divides to day 0 and passes the date split, so this check is
    // what turns away NoCalendarTime.
    if (!SplitTimeOfDay(time, &hour, &minute, &second)) return nullptr;
    record->tm_mday = day;
    record->tm_mon = month - 1;
    // tm_mon equals the number of full months before this one, so 1 March 2024 gives 0 + 60.
    record->tm_yday = day - 1 + DaysThroughMonth(year, record->tm_mon);
    record->tm_wday = CalendarWeekday(time);
    record->tm_hour = hour;
    record->tm_min = minute;
    record->tm_sec = second;
    record->tm_year = year - 1900;
    return record;
}

SystemClockSource SetSystemClockSource(SystemClockSource source) {
    return clockSource.exchange(source);
}

}  // namespace brackenfold
