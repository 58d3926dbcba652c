#include "config/configuration_lifecycle.h"

#include <tinyxml.h>

#include <string>

#include "config/configuration_document.h"
#include "config/configuration_printing.h"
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
    // The file, once saved, is compacted in place into the report: the two
    // always hold the same configuration, and escaping, which can make the
    // text six times the names' length, is paid for once.
    std::string text;
    BuildConfiguration(engine, &text);
    SaveIfLoadable(engine, text);
    CompactConfiguration(&text);
    channel_->SendText(text, MessageKindConfiguration);
}

void ConfigurationLifecycle::SaveConfigurationFile(TriggerEngine& engine) {
    std::string file;
    BuildConfiguration(engine, &file);
    SaveIfLoadable(engine, file);
}

void ConfigurationLifecycle::SaveIfLoadable(TriggerEngine& engine, const std::string& file) {
    // A file that the next Open would refuse would be kept aside, and that
    // start would have no triggers: the file keeps the last configuration
    // that loads instead.
    std::string why;
    if (!ParserTakesConfiguration(engine, file, &why)) {
        SendLog(ErrorLogLevel,
                "config save error %s: the configuration is too large to load again (%s): the "
                "file keeps what it held",
                ConfigurationFileName, why.c_str());
        return;
    }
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
    if (!ApplyConfiguration(engine, document, false)) return;
    // The tree's memory goes back before the file and the report take theirs.
    document.Clear();
    PublishConfiguration(engine);
}

}  // namespace brackenfold
