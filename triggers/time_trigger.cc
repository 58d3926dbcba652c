#include "plugin/trigger_plugin.h"

namespace brackenfold {

void TriggerPlugin::UpdateTimeTrigger(uint32_t number, int32_t active) {
    TimeTriggerRecord* record = TimeTriggers.Find(number);
    if (record != nullptr) SwitchTimeTrigger(*record, active);
}

void TriggerPlugin::SwitchTimeTrigger(TimeTriggerRecord& record, int32_t active) {
    const bool flag = active != 0;
    if (record.Active == flag) return;
    record.Active = flag;
    SendTriggerEvent("TimeTriggers", record.Number, active, CalendarNow(true));
}

}  // namespace brackenfold
