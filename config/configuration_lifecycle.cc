// When the configuration is loaded, saved and reported.
#include <tinyxml.h>

#include <string>

#include "config/configuration_file.h"
#include "config/document_parsing.h"
#include "log/send_log.h"
#include "plugin/trigger_plugin.h"

namespace brackenfold {

namespace {

// Saves the printed file; a failure is logged, since the host's report would
// otherwise claim a configuration that the next start will not find.
void SaveOrLog(const std::string& file) {
    std::string error;
    if (!SaveTextAtomically(file, ConfigurationFileName, &error)) {
        SendLog(ErrorLogLevel, "config save error %s: %s", ConfigurationFileName, error.c_str());
    }
}

}  // namespace

void TriggerPlugin::LoadConfigurationFile() {
    RemoveLeftoverTemporaryFiles(ConfigurationFileName);
    TiXmlDocument document(ConfigurationFileName);
    std::string fault;
    switch (LoadDocumentFile(ConfigurationFileName, &document, &fault)) {
        case FileLoadOutcome::Loaded:
            ApplyConfiguration(document, true);
            break;
        case FileLoadOutcome::Missing:
            break;
        case FileLoadOutcome::Unloadable: {
            // The publication that follows would replace the file: keep it for
            // the operator to mend, and say so, since the triggers vanish.
            std::string error;
            const std::string kept = KeepUnloadableFile(ConfigurationFileName, &error);
            if (!kept.empty()) {
                SendLog(ErrorLogLevel, "config file %s does not load (%s); kept as %s",
                        ConfigurationFileName, fault.c_str(), kept.c_str());
            } else {
                SendLog(ErrorLogLevel, "config file %s does not load (%s); keeping it failed: %s",
                        ConfigurationFileName, fault.c_str(), error.c_str());
            }
            break;
        }
    }
}

void TriggerPlugin::PublishConfiguration() {
    // The file and the report come from one walk of the tables, so they
    // always hold the same configuration.
    std::string file, report;
    BuildConfiguration(&file, &report);
    SaveOrLog(file);
    SendText(report, MessageKindConfiguration);
}

void TriggerPlugin::SaveConfigurationFile() {
    std::string file;
    BuildConfiguration(&file, nullptr);
    SaveOrLog(file);
}

void TriggerPlugin::UpdateConfiguration(const char* text, uint32_t length) {
    if (!ConfigurationLoaded.load()) return;
    TiXmlDocument document;
    std::string error;
    if (!ParsePayload(text, length, &document, &error)) {
        SendLog(ErrorLogLevel, "update config parse error %s", error.c_str());
        return;
    }
    MutexLock lock(&InstanceLock);
    if (ApplyConfiguration(document, false)) PublishConfiguration();
}

}  // namespace brackenfold
