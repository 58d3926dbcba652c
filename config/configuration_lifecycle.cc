// When the configuration is loaded, saved and reported.
#include <tinyxml.h>

#include <string>

#include "config/document_parsing.h"
#include "log/send_log.h"
#include "plugin/trigger_plugin.h"

namespace brackenfold {

void TriggerPlugin::LoadConfigurationFile() {
    TiXmlDocument document;
    if (Store.Load(&document)) ApplyConfiguration(document, true);
}

void TriggerPlugin::PublishConfiguration() {
    // The file and the report come from one walk of the tables, so they
    // always hold the same configuration.
    std::string file, report;
    BuildConfiguration(&file, &report);
    Store.Save(file);
    SendText(report, MessageKindConfiguration);
}

void TriggerPlugin::SaveConfigurationFile() {
    std::string file;
    BuildConfiguration(&file, nullptr);
    Store.Save(file);
}

void TriggerPlugin::UpdateConfiguration(const char* text, uint32_t length) {
    if (!ConfigurationLoaded.load()) return;
    TiXmlDocument document;
    std::string error;
    if (!ParsePayload(text, length, &document, &error)) {
        SendLog(ErrorLogLevel, "update config parse error %s", error.c_str());
        return;
    }
    // Declared first, so that the save's records go out after the unlock.
    DeferLogRecords deferred;
    MutexLock lock(&InstanceLock);
    if (ApplyConfiguration(document, false)) PublishConfiguration();
}

}  // namespace brackenfold
