// Alarm documents received through Write.
#ifndef BRACKENFOLD_CONFIG_ALARM_INPUT_H
#define BRACKENFOLD_CONFIG_ALARM_INPUT_H

#include <stdint.h>

#include "triggers/trigger_engine.h"

namespace brackenfold {

// Parses exactly length bytes (a NUL among them ends the text) and hands each
// "Input" with an integer "Number" and "Alarm" of every "SoftTriggers"
// section addressed to the module to the engine, in document order, taking
// the engine's lock once per alarm: shared for an alarm that switches
// nothing, exclusive for a switch. A text that does not parse is logged as
// "alarm parse error <description>" at level 75, without the lock.
void ApplyAlarmDocument(TriggerEngine& engine, const char* text, uint32_t length)
    EXCLUDES(engine.InstanceLock);

}  // namespace brackenfold

#endif
