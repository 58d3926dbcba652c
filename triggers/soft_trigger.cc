#include "port/atomic.h"
#include "triggers/trigger_engine.h"

namespace brackenfold {

void TriggerEngine::UpdateSoftTrigger(uint32_t number, int32_t alarm) {
    SoftTriggerRecord* record = softTriggers_.Find(number);
    if (record != nullptr) SwitchSoftTrigger(*record, alarm);
}

void TriggerEngine::SwitchSoftTrigger(SoftTriggerRecord& record, int32_t alarm) {
    // One reading serves as the stamp and as the event time.
    const CalendarTime now = CalendarNow(true);
    if (IsValidCalendarTime(RelaxedLoad(&record.LastAlarmTime))) {
        if (alarm != 0) {
            RelaxedStore(&record.LastAlarmTime, now);
            return;
        }
        RelaxedStore(&record.LastAlarmTime, NoCalendarTime);
        events_->SendTriggerEvent(TriggerKind::Soft, record.Number, 0, now);
        return;
    }
    if (alarm == 0) return;
    RelaxedStore(&record.LastAlarmTime, now);
    events_->SendTriggerEvent(TriggerKind::Soft, record.Number, alarm, now);
}

bool TriggerEngine::RefreshSoftTrigger(uint32_t number, int32_t alarm) {
    // Find only reads the table, so it is safe beside other shared holders.
    SoftTriggerRecord* record = softTriggers_.Find(number);
    if (record == nullptr) return true;
    const bool on = IsValidCalendarTime(RelaxedLoad(&record->LastAlarmTime));
    if (on != (alarm != 0)) return false;
    if (!on) return true;
    // Only refreshes run beside this one, and none can switch the trigger
    // off. The clock is read after the stamp it replaces, so a refresh that
    // read the clock earlier never overwrites a later one.
    RelaxedReplaceWithLater(&record->LastAlarmTime, [] { return CalendarNow(true); });
    return true;
}

}  // namespace brackenfold
