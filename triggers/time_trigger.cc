/*
 * Reports a time trigger's switch to the event sink, and only when its Active state really
 * changes; a number not in the table does nothing.
 */
#include "triggers/trigger_engine.h"

namespace brackenfold {

void TriggerEngine::UpdateTimeTrigger(uint32_t number, int32_t active) {
    TimeTriggerRecord* record = timeTriggers_.Find(number);
    if (record != nullptr) SwitchTimeTrigger(*record, active);
}

void TriggerEngine::SwitchTimeTrigger(TimeTriggerRecord& record, int32_t active) {
    const bool flag = active != 0;
    // Repeating the current state sends no second event.
    if (record.Active == flag) return;
    record.Active = flag;
    events_->SendTriggerEvent(TriggerKind::Time, record.Number, active, CalendarNow(true));
}

}  // namespace brackenfold
