// The two trigger tables: ordered maps from the unsigned 32-bit input number
// (ascending unsigned order) to the entry. Both live in TriggerPlugin and are
// guarded by its InstanceLock; no reference or iterator outlives the call
// that obtained it. The trigger rules change only LastAlarmTime and Active;
// only the configuration inserts, renames, re-times or erases.
#ifndef BRACKENFOLD_TRIGGERS_TRIGGER_TABLES_H
#define BRACKENFOLD_TRIGGERS_TRIGGER_TABLES_H

#include <stdint.h>

#include <map>
#include <string>

#include "support/calendar_time.h"

namespace brackenfold {

struct SoftTriggerEntry {
    std::string Name;
    // On exactly while IsValidCalendarTime(LastAlarmTime): the UTC time of the
    // latest non-zero alarm. NoCalendarTime while off.
    CalendarTime LastAlarmTime = NoCalendarTime;
};

struct TimeTriggerEntry {
    std::string Name;
    int32_t Start = 0;    // first second of the local day inside the window
    int32_t End = 0;      // last second inside; below Start: the window wraps midnight
    int32_t Days = 0;     // bit 0 Sunday .. bit 6 Saturday; higher bits ignored
    bool Active = false;  // the state last reported to the host
};

using SoftTriggerTable = std::map<uint32_t, SoftTriggerEntry>;
using TimeTriggerTable = std::map<uint32_t, TimeTriggerEntry>;

// A document's signed "Number" and the table key share their 32 bits.
inline uint32_t KeyFromDocumentNumber(int32_t number) { return static_cast<uint32_t>(number); }
inline int32_t DocumentNumberFromKey(uint32_t key) { return static_cast<int32_t>(key); }

}  // namespace brackenfold

#endif
