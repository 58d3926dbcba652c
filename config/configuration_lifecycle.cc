#include "config/configuration_lifecycle.h"

#include <tinyxml.h>

#include <string>

#include "config/configuration_document.h"
#include "config/file_system.h"
#include "config/xml_parsing.h"
#include "log/send_log.h"
#include "support/module_constants.h"

namespace brackenfold {

ConfigurationLifecycle::ConfigurationLifecycle(const HostChannel* channel)
    : channel_(channel), store_(SystemFileSystem(), ConfigurationFileName) {}

void ConfigurationLifecycle::LoadConfigurationFile(TriggerEngine& engine) {
    TiXmlDocument document;
    if (store_.Load(&document)) ApplyConfiguration(engine, document, true);
    loaded_.store(true);
}

void ConfigurationLifecycle::PublishConfiguration(TriggerEngine& engine) {
    // The file and the report come from one walk of the tables, so they
    // always hold the same configuration.
    std::string file, report;
    BuildConfiguration(engine, &file, &report);
    store_.Save(file);
    channel_->SendText(report, MessageKindConfiguration);
}

void ConfigurationLifecycle::SaveConfigurationFile(TriggerEngine& engine) {
    std::string file;
    BuildConfiguration(engine, &file, nullptr);
    store_.Save(file);
}

void ConfigurationLifecycle::UpdateConfiguration(TriggerEngine& engine, const char* text,
                                                 uint32_t length) {
    if (!IsLoaded()) return;
    TiXmlDocument document;
    std::string error;
    if (!ParsePayload(text, length, &document, &error)) {
        SendLog(ErrorLogLevel, "update config parse error %s", error.c_str());
        return;
    }
    // Declared first, so that the save's records go out after the unlock.
    DeferLogRecords deferred;
    MutexLock lock(&engine.InstanceLock);
    if (ApplyConfiguration(engine, document, false)) PublishConfiguration(engine);
}

}  // namespace brackenfold
