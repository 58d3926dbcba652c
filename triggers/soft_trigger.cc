#include "plugin/trigger_plugin.h"

namespace brackenfold {

void TriggerPlugin::UpdateSoftTrigger(uint32_t number, int32_t alarm) {
    auto found = SoftTriggers.find(number);
    if (found == SoftTriggers.end()) return;
    SoftTriggerEntry& entry = found->second;
    // One reading serves as the stamp and as the event time.
    const CalendarTime now = CalendarNow(true);
    if (IsValidCalendarTime(entry.LastAlarmTime)) {
        if (alarm != 0) {
            entry.LastAlarmTime = now;
            return;
        }
        entry.LastAlarmTime = NoCalendarTime;
        SendTriggerEvent("SoftTriggers", number, 0, now);
        return;
    }
    if (alarm == 0) return;
    entry.LastAlarmTime = now;
    SendTriggerEvent("SoftTriggers", number, alarm, now);
}

}  // namespace brackenfold
