// The configuration document: built from the tables, merged into them.
#include <tinyxml.h>

#include "config/configuration_reader.h"
#include "plugin/trigger_plugin.h"

namespace brackenfold {

namespace {

constexpr const char* SoftSectionName = "SoftTriggers";
constexpr const char* TimeSectionName = "TimeTriggers";

TiXmlElement* NewSection(const char* name) {
    TiXmlElement* section = new TiXmlElement(name);
    section->SetAttribute("ID", ModuleId);
    return section;
}

}  // namespace

void TriggerPlugin::BuildConfiguration(TiXmlDocument* document) {
    document->Clear();
    document->LinkEndChild(new TiXmlDeclaration("", "", ""));
    TiXmlElement* root = new TiXmlElement("Kelm");
    root->SetAttribute("Delta", 0);
    document->LinkEndChild(root);

    TiXmlElement* soft = NewSection(SoftSectionName);
    root->LinkEndChild(soft);
    for (const auto& [number, entry] : SoftTriggers) {
        TiXmlElement* input = new TiXmlElement("Input");
        input->SetAttribute("Number", DocumentNumberFromKey(number));
        input->SetAttribute("Name", entry.Name);
        soft->LinkEndChild(input);
    }

    TiXmlElement* time = NewSection(TimeSectionName);
    root->LinkEndChild(time);
    for (const auto& [number, entry] : TimeTriggers) {
        TiXmlElement* input = new TiXmlElement("Input");
        input->SetAttribute("Number", DocumentNumberFromKey(number));
        input->SetAttribute("Name", entry.Name);
        input->SetAttribute("Start", entry.Start);
        input->SetAttribute("End", entry.End);
        input->SetAttribute("Days", entry.Days);
        time->LinkEndChild(input);
    }
}

bool TriggerPlugin::ApplyConfiguration(const TiXmlDocument& document, bool fromFile) {
    // Applies what the reader finds; runs within this call, under the caller's lock.
    class Applying : public ConfigurationVisitor {
      public:
        explicit Applying(TriggerPlugin* plugin) : plugin_(plugin) {}
        void DeleteSoft(uint32_t number) override NO_THREAD_SAFETY_ANALYSIS {
            plugin_->UpdateSoftTrigger(number, 0);
            plugin_->SoftTriggers.erase(number);
        }
        void SetSoft(uint32_t number, const char* name) override NO_THREAD_SAFETY_ANALYSIS {
            plugin_->SoftTriggers[number].Name = name;
        }
        void DeleteTime(uint32_t number) override NO_THREAD_SAFETY_ANALYSIS {
            plugin_->UpdateTimeTrigger(number, 0);
            plugin_->TimeTriggers.erase(number);
        }
        void SetTime(uint32_t number, const char* name, int32_t start, int32_t end,
                     int32_t days) override NO_THREAD_SAFETY_ANALYSIS {
            TimeTriggerEntry& entry = plugin_->TimeTriggers[number];
            entry.Name = name;
            entry.Start = start;
            entry.End = end;
            entry.Days = days;
        }

      private:
        TriggerPlugin* const plugin_;
    };
    Applying applying(this);
    return ReadConfiguration(document, fromFile, &applying);
}

}  // namespace brackenfold
