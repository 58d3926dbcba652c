// The picture of a week: for each local day, whether a time trigger is due
// in each cell of 15 or 30 minutes of the wall clock, judged second by second
// with the worker pass's own rule code and the zone's offset at each second.
#ifndef BRACKENFOLD_TOOLS_CHECK_WEEK_H
#define BRACKENFOLD_TOOLS_CHECK_WEEK_H

#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

#include "triggers/trigger_tables.h"

namespace brackenfold_check {

constexpr int DaysPerWeek = 7;
constexpr int DefaultCellMinutes = 30;  // 48 cells a day: a day is one row of 80 columns
constexpr int FineCellMinutes = 15;     // 96 cells a day, drawn as two rows

// True for the cell sizes that the picture draws: 15 and 30 minutes.
bool IsCellMinutes(int minutes);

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
    // "02:00-02:59 does not occur: the clock goes forward, CET to CEST", or
    // "02:00-02:59 occurs twice: the clock goes back, CEST to CET".
    std::string Text;
};

struct WeekDay {
    int32_t Year = 0, Month = 0, Day = 0;
    int32_t Weekday = 0;  // 0 Sunday .. 6 Saturday
    std::string Cells;    // a mark for each cell of the day, from midnight
    std::vector<ClockChange> Changes;
};

// The seven local days from the day that holds now, as the module's worker
// pass judges entry at each second of them, in cells of cellMinutes.
// REQUIRES: IsCellMinutes(cellMinutes).
std::vector<WeekDay> DrawWeek(const brackenfold::TimeTriggerEntry& entry, int64_t now,
                              int cellMinutes);

// "Fri 2024-03-29".
std::string DayLabel(const WeekDay& day);

}  // namespace brackenfold_check

#endif
