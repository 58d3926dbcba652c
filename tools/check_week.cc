/*
 * Draws seven local calendar days of one time trigger as strings of cells. DrawWeek cuts the time
 * into spans of constant UTC offset, assigns each second to the cell its wall clock falls in, asks
 * IsTimeTriggerDue about it, and then turns the two counts of each cell into a mark. Because cells
 * follow the wall clock, time skipped by a clock change leaves cells without seconds, and repeated
 * time adds to the same cells twice.
 */
#include "tools/check_week.h"

#include <stdio.h>

#include "support/calendar_time.h"
#include "port/wide_time.h"
#include "tools/check_format.h"
#include "triggers/time_window.h"

namespace brackenfold_check {

namespace {

using brackenfold::CalendarTime;

constexpr int64_t SecondsPerDay = 86400;

// [Begin, End) with one UTC offset in force.
struct OffsetSpan {
    int64_t Begin;
    int64_t End;
    // Added to UTC to get local time, so it is positive east of Greenwich.
    int32_t OffsetMinutes;
};

// Splits [from, to) where the zone's offset changes. Offsets are probed an
// hour apart and each change found by bisection: zones do not change twice
// within an hour.
std::vector<OffsetSpan> FindOffsetSpans(int64_t from, int64_t to) {
    // The spans follow each other without gaps and cover [from, to). If the offset changes exactly
    // at to, the last one is empty.
    std::vector<OffsetSpan> spans;
    int64_t begin = from;
    int32_t offset = brackenfold::LocalUtcOffsetMinutesAt(from);
    for (int64_t probe = from; probe < to;) {
        const int64_t next = probe + 3600 < to ? probe + 3600 : to;
        if (brackenfold::LocalUtcOffsetMinutesAt(next) == offset) {
            probe = next;
            continue;
        }
        int64_t low = probe, high = next;  // offset holds at low, not at high
        // Ends with low and high one second apart, so high is the first second of the new offset.
        // An hour takes at most 12 halvings.
        while (high - low > 1) {
            const int64_t middle = low + (high - low) / 2;
            (brackenfold::LocalUtcOffsetMinutesAt(middle) == offset ? low : high) = middle;
        }
        spans.push_back({begin, high, offset});
        begin = high;
        offset = brackenfold::LocalUtcOffsetMinutesAt(high);
        probe = high;
    }
    spans.push_back({begin, to, offset});
    return spans;
}

// The wall clock reading in milliseconds, not a moment: the same reading comes back when the clock
// is set back.
CalendarTime LocalTime(int64_t t, int32_t offsetMinutes) {
    return brackenfold::CalendarTimeFromUnixSeconds(t) + int64_t{offsetMinutes} * 60000;
}

int64_t LocalDayNumber(int64_t t, int32_t offsetMinutes) {
    return LocalTime(t, offsetMinutes) / brackenfold::MillisecondsPerDay;
}

std::string WallText(CalendarTime local) {
    const int32_t second = static_cast<int32_t>((local % brackenfold::MillisecondsPerDay) / 1000);
    return ClockText(second).substr(0, 5);
}

std::string ZoneName(int64_t t) {
    struct tm local;
    if (!brackenfold::LocalTimeAt(t, &local)) return "?";
    return local.tm_zone != nullptr ? local.tm_zone : "?";
}

// Going from 02:00 to 03:00 gives "02:00-02:59 does not occur"; going back from 03:00 to 02:00
// gives "02:00-02:59 occurs twice". Subtracting 60000 ms names the last minute affected.
ClockChange DescribeChange(int64_t moment, int32_t before, int32_t after) {
    const CalendarTime from = LocalTime(moment, before);
    const CalendarTime to = LocalTime(moment, after);
    const bool forward = to > from;
    const CalendarTime low = forward ? from : to;
    const CalendarTime high = forward ? to : from;
    ClockChange change;
    change.Moment = moment;
    change.Text = WallText(low) + "-" + WallText(high - 60000) +
                  (forward ? " does not occur: the clock goes forward, "
                           : " occurs twice: the clock goes back, ") +
                  ZoneName(moment - 1) + " to " + ZoneName(moment);
    return change;
}

}  // namespace

bool IsCellMinutes(int minutes) {
    return minutes == FineCellMinutes || minutes == DefaultCellMinutes;
}

std::vector<WeekDay> DrawWeek(const brackenfold::TimeTriggerEntry& entry, int64_t now,
                              int cellMinutes) {
    const int32_t secondsPerCell = cellMinutes * 60;
    const int cellsPerDay = static_cast<int>(SecondsPerDay / secondsPerCell);
    const int64_t firstDay = LocalDayNumber(now, brackenfold::LocalUtcOffsetMinutesAt(now));
    std::vector<WeekDay> days(DaysPerWeek);
    // For each cell, day by day, the seconds that fell in it and how many of those were due.
    std::vector<int32_t> seconds(static_cast<size_t>(DaysPerWeek * cellsPerDay), 0),
        due(seconds.size(), 0);
    for (int i = 0; i < DaysPerWeek; ++i) {
        const CalendarTime midnight = (firstDay + i) * brackenfold::MillisecondsPerDay;
        brackenfold::SplitCalendarDate(midnight, &days[i].Year, &days[i].Month, &days[i].Day);
        days[i].Weekday = brackenfold::CalendarWeekday(midnight);
    }

    // A day of margin on each side covers every offset a zone can have.
    const int64_t from =
        static_cast<int64_t>(firstDay * SecondsPerDay - brackenfold::UnixEpochCalendarTime / 1000) -
        SecondsPerDay;
    // Nine days: the week and a margin day on either side, as from already lies a day early.
    const int64_t to = from + (DaysPerWeek + 2) * SecondsPerDay;
    const std::vector<OffsetSpan> spans = FindOffsetSpans(from, to);
    for (size_t s = 0; s < spans.size(); ++s) {
        const OffsetSpan& span = spans[s];
        if (s > 0) {
            // A change belongs to the day of the last second before it, read with the old offset,
            // so one at midnight is listed under the day that ends there.
            const int64_t day =
                LocalDayNumber(span.Begin - 1, spans[s - 1].OffsetMinutes) - firstDay;
            if (day >= 0 && day < DaysPerWeek) {
                days[day].Changes.push_back(
                    DescribeChange(span.Begin, spans[s - 1].OffsetMinutes, span.OffsetMinutes));
            }
        }
        for (int64_t t = span.Begin; t < span.End; ++t) {
            const int64_t day = LocalDayNumber(t, span.OffsetMinutes) - firstDay;
            if (day < 0 || day >= DaysPerWeek) continue;
            int32_t second = 0, weekday = 0;
            brackenfold::LocalSecondAndWeekday(brackenfold::CalendarTimeFromUnixSeconds(t),
                                               span.OffsetMinutes, &second, &weekday);
            const size_t cell = static_cast<size_t>(day * cellsPerDay + second / secondsPerCell);
            ++seconds[cell];
            if (brackenfold::IsTimeTriggerDue(entry, second, weekday)) ++due[cell];
        }
    }
    for (int i = 0; i < DaysPerWeek; ++i) {
        days[i].Cells.resize(static_cast<size_t>(cellsPerDay));
        for (int c = 0; c < cellsPerDay; ++c) {
            const size_t cell = static_cast<size_t>(i * cellsPerDay + c);
            char mark = CellNotDue;
            // Tested first: with both counts at 0 the next comparison would mark a skipped cell as
            // due. That comparison uses the counted seconds, not the cell length, because a
            // repeated half-hour cell holds 3600 seconds instead of 1800.
            if (seconds[cell] == 0) {
                mark = CellOffClock;
            } else if (due[cell] == seconds[cell]) {
                mark = CellDueWhole;
            } else if (due[cell] > 0) {
                mark = CellDuePart;
            }
            days[i].Cells[c] = mark;
        }
    }
    return days;
}

std::string DayLabel(const WeekDay& day) {
    // Weekday must be 0 to 6, with 0 for Sunday.
    static const char* const Names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    char text[32];
    snprintf(text, sizeof text, "%s %04d-%02d-%02d", Names[day.Weekday], day.Year, day.Month,
             day.Day);
    return text;
}

}  // namespace brackenfold_check
