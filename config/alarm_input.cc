// Alarm documents received through Write.
#include <tinyxml.h>

#include <string>

#include "config/document_reading.h"
#include "config/payload_guard.h"
#include "log/send_log.h"
#include "plugin/trigger_plugin.h"

namespace brackenfold {

void TriggerPlugin::ApplyAlarmDocument(const char* text, uint32_t length) {
    // A copy of its own ends with a NUL; a NUL inside the payload ends the text there.
    const std::string payload(text, length);
    TiXmlDocument document;
    std::string refusal;
    if (!CheckPayloadShape(payload.c_str(), &refusal)) {
        SendLog(ErrorLogLevel, "alarm parse error %s", refusal.c_str());
        return;
    }
    document.Parse(payload.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    if (document.Error()) {
        SendLog(ErrorLogLevel, "alarm parse error %s", document.ErrorDesc());
        return;
    }
    const TiXmlElement* root = document.RootElement();
    if (root == nullptr) return;
    ForEachModuleInput(
        *root, "SoftTriggers",
        [this](const TiXmlElement& input, uint32_t number) {
            int32_t alarm = 0;
            if (!QueryInt(input, "Alarm", &alarm)) return;
            MutexLock lock(&InstanceLock);
            UpdateSoftTrigger(number, alarm);
        },
        [](const TiXmlElement*, const char*) {});
}

}  // namespace brackenfold
