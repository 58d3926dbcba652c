// Calendar time: milliseconds since 0001-01-01 00:00:00.000 in the proleptic
// Gregorian calendar, with date, time-of-day, weekday and local-offset
// arithmetic. Every function is stateless and may run on any thread; the
// clock source is the one piece of process-wide state (a test seam).
#ifndef BRACKENFOLD_SUPPORT_CALENDAR_TIME_H
#define BRACKENFOLD_SUPPORT_CALENDAR_TIME_H

#include <stdint.h>
#include <time.h>

namespace brackenfold {

// Signed milliseconds; valid from 0 through MaxCalendarTime. Carries no zone:
// its holder knows whether it is UTC or local wall-clock time.
using CalendarTime = int64_t;

constexpr CalendarTime NoCalendarTime = -1;
constexpr CalendarTime MaxCalendarTime = 315537897599999;  // 9999-12-31 23:59:59.999
constexpr int64_t MillisecondsPerDay = 86400000;
constexpr CalendarTime UnixEpochCalendarTime = 62135596800000;  // 1970-01-01
constexpr int32_t UnixEpochDayNumber = 719162;
constexpr int32_t MaxDayNumber = 3652058;

extern const int32_t MonthLengthTable[13];     // [1..12], common year; [0] is 0
extern const int32_t CumulativeDaysTable[13];  // days in the first m months of a common year

// days * 86400000 + millisecondOfDay in 64 bits; neither part is checked.
CalendarTime MakeCalendarTime(int32_t days, int32_t millisecondOfDay);
// True for 0 <= time <= MaxCalendarTime. Inline: the worker pass tests every
// soft trigger's stamp with it.
inline bool IsValidCalendarTime(CalendarTime time) { return time >= 0 && time <= MaxCalendarTime; }

bool IsLeapYear(int32_t year);  // false for year <= 0
// 0 when month is outside 1..12.
int32_t DaysInMonth(int32_t year, int32_t month);
// Days from 1 January through the end of month number `months`; 0 outside 1..12.
int32_t DaysThroughMonth(int32_t year, int32_t months);

bool IsValidDate(int32_t year, int32_t month, int32_t day);
// 00:00:00.000 of the date, or NoCalendarTime when the date is not valid.
CalendarTime DateToCalendarTime(int32_t year, int32_t month, int32_t day);
// On false (time outside the valid days) the three outputs are 0.
bool SplitCalendarDate(CalendarTime time, int32_t* year, int32_t* month, int32_t* day);

bool IsValidTimeOfDay(int32_t hour, int32_t minute, int32_t second, int32_t millisecond);
// The total in milliseconds, or NoCalendarTime when it is not a valid CalendarTime.
CalendarTime TimeOfDayToCalendarTime(int32_t hour, int32_t minute, int32_t second,
                                     int32_t millisecond);
// On false (time not valid) every output is 0.
bool SplitTimeOfDay(CalendarTime time, int32_t* hour, int32_t* minute, int32_t* second,
                    int32_t* millisecond);
bool SplitTimeOfDay(CalendarTime time, int32_t* hour, int32_t* minute, int32_t* second);

// seconds * 1000 + UnixEpochCalendarTime; not checked. Seconds since
// 1970-01-01 00:00:00 UTC are 64 bits wide on every build (support/wide_time.h).
CalendarTime CalendarTimeFromUnixSeconds(int64_t seconds);

// Minutes east of UTC in effect now (daylight saving included).
int32_t LocalUtcOffsetMinutes();
// Minutes east of UTC in effect at the given moment; 0 when the C library
// cannot convert the moment (see LocalTimeAt in support/wide_time.h).
int32_t LocalUtcOffsetMinutesAt(int64_t seconds);
// Has the C library re-read the process's time-zone setting (tzset).
void RefreshTimeZone();

// The current time: UTC when utc is true, local wall-clock time otherwise.
CalendarTime CalendarNow(bool utc);

// 0 = Sunday .. 6 = Saturday; (time / 86400000 + 1) mod 7, not checked first.
int32_t CalendarWeekday(CalendarTime time);
// Fills record (cleared first) and returns it, or returns null when time is not valid.
struct tm* ToBrokenDownTime(CalendarTime time, struct tm* record);

// Test seam for the system clock. The default source is gettimeofday
// (ReadWallClock in support/wide_time.h).
struct SystemTime {
    int64_t Seconds;       // since 1970-01-01 00:00:00 UTC
    int32_t Microseconds;  // 0..999999
};
using SystemClockSource = SystemTime (*)();
// Installs a source for CalendarNow and LocalUtcOffsetMinutes; null restores
// the system clock. Returns the previous source (null for the system clock).
// Thread-safe; install before the threads that read the clock start.
SystemClockSource SetSystemClockSource(SystemClockSource source);
// The time that CalendarNow(utc) returns when the clock reads `now`.
CalendarTime CalendarTimeFromSystemTime(SystemTime now, bool utc);
// One reading of the installed source (gettimeofday when none is installed).
SystemTime ReadSystemClock();

}  // namespace brackenfold

#endif
