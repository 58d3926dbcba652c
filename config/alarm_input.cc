#include "config/alarm_input.h"

#include <tinyxml.h>

#include <string>

#include "config/module_sections.h"
#include "config/xml_parsing.h"
#include "log/send_log.h"

namespace brackenfold {

void ApplyAlarmDocument(TriggerEngine& engine, const char* text, uint32_t length) {
    TiXmlDocument document;
    std::string error;
    if (!ParsePayload(text, length, &document, &error)) {
        SendLog(ErrorLogLevel, "alarm parse error %s", error.c_str());
        return;
    }
    const TiXmlElement* root = document.RootElement();
    if (root == nullptr) return;
    ForEachModuleInput(
        *root, "SoftTriggers",
        [&engine](const TiXmlElement& input, uint32_t number) {
            int32_t alarm = 0;
            if (!QueryInt(input, "Alarm", &alarm)) return;
            // Most alarms refresh a trigger that is already on and send
            // nothing: they share the lock, so alarms from several threads
            // do not queue behind one another. A switch takes it whole.
            {
                ReaderMutexLock shared(&engine.InstanceLock);
                if (engine.RefreshSoftTrigger(number, alarm)) return;
            }
            MutexLock lock(&engine.InstanceLock);
            engine.UpdateSoftTrigger(number, alarm);
        },
        [](const TiXmlElement*, const char*) {});
}

}  // namespace brackenfold
