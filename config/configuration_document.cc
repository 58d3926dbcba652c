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
    ForEachSoftTrigger([soft](uint32_t number, const std::string& name, const SoftTriggerRecord&) {
        TiXmlElement* input = new TiXmlElement("Input");
        input->SetAttribute("Number", DocumentNumberFromKey(number));
        input->SetAttribute("Name", name);
        soft->LinkEndChild(input);
    });

    TiXmlElement* time = NewSection(TimeSectionName);
    root->LinkEndChild(time);
    ForEachTimeTrigger(
        [time](uint32_t number, const std::string& name, const TimeTriggerRecord& record) {
            TiXmlElement* input = new TiXmlElement("Input");
            input->SetAttribute("Number", DocumentNumberFromKey(number));
            input->SetAttribute("Name", name);
            input->SetAttribute("Start", record.Start);
            input->SetAttribute("End", record.End);
            input->SetAttribute("Days", record.Days);
            time->LinkEndChild(input);
        });
}

bool TriggerPlugin::ApplyConfiguration(const TiXmlDocument& document, bool fromFile) {
    // Applies what the reader finds; runs within this call, under the
    // caller's exclusive hold of InstanceLock.
    class Applying : public ConfigurationVisitor {
      public:
        explicit Applying(TriggerPlugin* plugin) : plugin_(plugin) {}
        void DeleteSoft(uint32_t number) override {
            plugin_->InstanceLock.AssertHeld();
            plugin_->DeleteSoftTrigger(number);
        }
        void SetSoft(uint32_t number, const char* name) override {
            plugin_->InstanceLock.AssertHeld();
            plugin_->SetSoftTrigger(number, name);
        }
        void DeleteTime(uint32_t number) override {
            plugin_->InstanceLock.AssertHeld();
            plugin_->DeleteTimeTrigger(number);
        }
        void SetTime(uint32_t number, const char* name, int32_t start, int32_t end,
                     int32_t days) override {
            plugin_->InstanceLock.AssertHeld();
            plugin_->SetTimeTrigger(number, name, start, end, days);
        }

      private:
        TriggerPlugin* const plugin_;
    };
    Applying applying(this);
    return ReadConfiguration(document, fromFile, &applying);
}

}  // namespace brackenfold
