// The configuration's changes to the tables, and copies for readers.
#include <utility>

#include "plugin/trigger_plugin.h"
#include "support/atomic.h"

namespace brackenfold {

void TriggerPlugin::SetSoftTrigger(uint32_t number, std::string name) {
    SoftTriggers.Set(number, std::move(name));
}

void TriggerPlugin::DeleteSoftTrigger(uint32_t number) {
    UpdateSoftTrigger(number, 0);
    SoftTriggers.Erase(number);
}

void TriggerPlugin::SetTimeTrigger(uint32_t number, std::string name, int32_t start, int32_t end,
                                   int32_t days) {
    TimeTriggerRecord& record = TimeTriggers.Set(number, std::move(name));
    record.Start = start;
    record.End = end;
    record.Days = days;
}

void TriggerPlugin::DeleteTimeTrigger(uint32_t number) {
    UpdateTimeTrigger(number, 0);
    TimeTriggers.Erase(number);
}

bool TriggerPlugin::FindSoftTrigger(uint32_t number, SoftTriggerEntry* entry) const {
    const SoftTriggerRecord* record = SoftTriggers.Find(number);
    if (record == nullptr) return false;
    entry->Name = *SoftTriggers.FindName(number);
    entry->LastAlarmTime = RelaxedLoad(&record->LastAlarmTime);
    return true;
}

bool TriggerPlugin::FindTimeTrigger(uint32_t number, TimeTriggerEntry* entry) const {
    const TimeTriggerRecord* record = TimeTriggers.Find(number);
    if (record == nullptr) return false;
    entry->Name = *TimeTriggers.FindName(number);
    entry->Start = record->Start;
    entry->End = record->End;
    entry->Days = record->Days;
    entry->Active = record->Active;
    return true;
}

void TriggerPlugin::ClearTriggers() {
    TimeTriggers.Clear();
    SoftTriggers.Clear();
}

}  // namespace brackenfold
