// The configuration document: built from the tables, merged into them.
#include <tinyxml.h>

#include "config/document_reading.h"
#include "plugin/trigger_plugin.h"

namespace brackenfold {

namespace {

constexpr const char* SoftSectionName = "SoftTriggers";
constexpr const char* TimeSectionName = "TimeTriggers";

bool IsDeletion(const TiXmlElement& input) {
    int32_t value = 0;
    return QueryInt(input, "Delete", &value) && value == 1;
}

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
    const TiXmlElement* root = document.RootElement();
    if (root == nullptr) return false;
    if (!fromFile) {
        int32_t delta = 0;
        if (!QueryInt(*root, "Delta", &delta) || delta == 0) return false;
    }

    // Every soft section is applied before any time section.
    bool result = ForEachModuleInput(*root, SoftSectionName, [this](const TiXmlElement& input, uint32_t number)
                                                    REQUIRES(InstanceLock) {
        const char* name = input.Attribute("Name");
        if (IsDeletion(input)) {
            UpdateSoftTrigger(number, 0);
            SoftTriggers.erase(number);
        } else if (name != nullptr) {
            SoftTriggers[number].Name = name;
        }
    });
    result |= ForEachModuleInput(*root, TimeSectionName, [this](const TiXmlElement& input, uint32_t number)
                                                    REQUIRES(InstanceLock) {
        const char* name = input.Attribute("Name");
        if (IsDeletion(input)) {
            UpdateTimeTrigger(number, 0);
            TimeTriggers.erase(number);
            return;
        }
        int32_t start = 0, end = 0, days = 0;
        if (name == nullptr || !QueryInt(input, "Start", &start) || !QueryInt(input, "End", &end) ||
            !QueryInt(input, "Days", &days)) {
            return;
        }
        TimeTriggerEntry& entry = TimeTriggers[number];
        entry.Name = name;
        entry.Start = start;
        entry.End = end;
        entry.Days = days;
    });
    return result;
}

}  // namespace brackenfold
