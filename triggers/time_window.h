// Whether a time trigger is due at a second of the local day on a weekday.
#ifndef BRACKENFOLD_TRIGGERS_TIME_WINDOW_H
#define BRACKENFOLD_TRIGGERS_TIME_WINDOW_H

#include <stdint.h>

#include "support/calendar_time.h"
#include "triggers/trigger_tables.h"

namespace brackenfold {

// Window is anything with the int32_t fields Start, End and Days: a
// TimeTriggerRecord or a TimeTriggerEntry.

// Both bounds belong to the window; End below Start wraps past midnight, so
// the weekday is always that of the current local day.
template <typename Window>
bool IsInsideWindow(const Window& entry, int32_t secondOfDay) {
    if (entry.Start <= entry.End) return entry.Start <= secondOfDay && secondOfDay <= entry.End;
    return secondOfDay >= entry.Start || secondOfDay <= entry.End;
}

// weekday: 0 Sunday .. 6 Saturday; Days bits above 6 never match.
template <typename Window>
bool IsTimeTriggerDue(const Window& entry, int32_t secondOfDay, int32_t weekday) {
    return IsInsideWindow(entry, secondOfDay) && (entry.Days & (1 << weekday)) != 0;
}

// The second of the local day and the local weekday of a UTC time at a UTC
// offset in minutes, as the worker pass reads them.
inline void LocalSecondAndWeekday(CalendarTime utc, int32_t utcOffsetMinutes, int32_t* secondOfDay,
                                  int32_t* weekday) {
    // The product is formed in 32 bits: an offset in minutes always fits.
    const int64_t offset = static_cast<int32_t>(utcOffsetMinutes * 60000);
    const CalendarTime local = utc + offset;
    *secondOfDay = static_cast<int32_t>((local % MillisecondsPerDay) / 1000);
    *weekday = CalendarWeekday(local);
}

}  // namespace brackenfold

#endif
