// Alarm documents received through Write.
#include <tinyxml.h>

#include <string>

#include "config/document_parsing.h"
#include "config/document_reading.h"
#include "log/send_log.h"
#include "plugin/trigger_plugin.h"

namespace brackenfold {

void TriggerPlugin::ApplyAlarmDocument(const char* text, uint32_t length) {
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
        [this](const TiXmlElement& input, uint32_t number) {
            int32_t alarm = 0;
            if (!QueryInt(input, "Alarm", &alarm)) return;
            // Most alarms refresh a trigger that is already on and send
            // nothing: they share the lock, so alarms from several threads
            // do not queue behind one another. A switch takes it whole.
            {
                ReaderMutexLock shared(&InstanceLock);
                if (RefreshSoftTrigger(number, alarm)) return;
            }
            MutexLock lock(&InstanceLock);
            UpdateSoftTrigger(number, alarm);
        },
        [](const TiXmlElement*, const char*) {});
}

}  // namespace brackenfold
