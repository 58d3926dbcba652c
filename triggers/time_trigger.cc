#include "plugin/trigger_plugin.h"

namespace brackenfold {

void TriggerPlugin::UpdateTimeTrigger(uint32_t number, int32_t active) {
    auto found = TimeTriggers.find(number);
    if (found == TimeTriggers.end()) return;
    const bool flag = active != 0;
    if (found->second.Active == flag) return;
    found->second.Active = flag;
    SendTriggerEvent("TimeTriggers", number, active, CalendarNow(true));
}

}  // namespace brackenfold
