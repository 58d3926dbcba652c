// The configuration's changes to the tables, and copies for readers.
#include <utility>

#include "port/atomic.h"
#include "triggers/trigger_engine.h"

namespace brackenfold {

// For a number already in the table only the name changes: LastAlarmTime stays, so renaming a
// trigger that is on leaves it on.
void TriggerEngine::SetSoftTrigger(uint32_t number, std::string name) {
    softTriggers_.Set(number, std::move(name));
}

void TriggerEngine::DeleteSoftTrigger(uint32_t number) {
    // Must precede the erase, after which a lookup of the number finds nothing.
    UpdateSoftTrigger(number, 0);
    softTriggers_.Erase(number);
}

void TriggerEngine::SetTimeTrigger(uint32_t number, std::string name, int32_t start, int32_t end,
                                   int32_t days) {
    // Re-timing keeps Active as it was; the next RunPass compares it with the new window and
    // switches the trigger if they differ.
    TimeTriggerRecord& record = timeTriggers_.Set(number, std::move(name));
    record.Start = start;
    record.End = end;
    record.Days = days;
}

void TriggerEngine::DeleteTimeTrigger(uint32_t number) {
    UpdateTimeTrigger(number, 0);
    timeTriggers_.Erase(number);
}

// On a miss, returns false and leaves *entry untouched.
bool TriggerEngine::FindSoftTrigger(uint32_t number, SoftTriggerEntry* entry) const {
    const SoftTriggerRecord* record = softTriggers_.Find(number);
    if (record == nullptr) return false;
    // Name and record hang on the same map entry, so FindName cannot return null here.
    entry->Name = *softTriggers_.FindName(number);
    entry->LastAlarmTime = RelaxedLoad(&record->LastAlarmTime);
    return true;
}

bool TriggerEngine::FindTimeTrigger(uint32_t number, TimeTriggerEntry* entry) const {
    const TimeTriggerRecord* record = timeTriggers_.Find(number);
    if (record == nullptr) return false;
    entry->Name = *timeTriggers_.FindName(number);
    entry->Start = record->Start;
    entry->End = record->End;
    entry->Days = record->Days;
    entry->Active = record->Active;
    return true;
}

TriggerEngine::~TriggerEngine() {
    // Nothing else can reach an engine that is being destroyed.
    InstanceLock.AssertHeld();
    ClearTriggers();
}

// Unlike the Delete methods, empties both tables without first updating each trigger to 0.
void TriggerEngine::ClearTriggers() {
    timeTriggers_.Clear();
    softTriggers_.Clear();
}

}  // namespace brackenfold
