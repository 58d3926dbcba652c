// The picture of a week: for each local day, whether a time trigger is due
// in each quarter of an hour, judged second by second with the worker pass's
// own rule code and the zone's offset at each second.
#ifndef BRACKENFOLD_TOOLS_CHECK_WEEK_H
#define BRACKENFOLD_TOOLS_CHECK_WEEK_H

#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

#include "triggers/trigger_tables.h"

namespace brackenfold_check {

constexpr int CellsPerDay = 96;  // a cell every 15 minutes of the wall clock
constexpr int DaysPerWeek = 7;

// Cell marks. A cell is due "whole" when the trigger is due at every second
// of the wall clock that the cell covers, "part" when at some of them; a cell
// whose wall-clock time does not occur that day (the hour that a
// daylight-saving change skips) is "off the clock". The seconds of an hour
// that repeats are all counted, both times.
constexpr char CellDueWhole = '#';
constexpr char CellDuePart = '+';
constexpr char CellNotDue = '.';
constexpr char CellOffClock = '~';

// A change of the zone's offset within a day.
struct ClockChange {
    int64_t Moment = 0;  // the first second of the new offset
    // "the clock goes forward from 02:00 to 03:00 (CET to CEST): 02:00-02:59
    // does not occur", or "... back ...: ... occurs twice".
    std::string Text;
};

struct WeekDay {
    int32_t Year = 0, Month = 0, Day = 0;
    int32_t Weekday = 0;  // 0 Sunday .. 6 Saturday
    std::string Cells;    // CellsPerDay marks
    std::vector<ClockChange> Changes;
};

// The seven local days from the day that holds now, as the module's worker
// pass judges entry at each second of them.
std::vector<WeekDay> DrawWeek(const brackenfold::TimeTriggerEntry& entry, int64_t now);

// "Fri 2024-03-29".
std::string DayLabel(const WeekDay& day);

}  // namespace brackenfold_check

#endif
