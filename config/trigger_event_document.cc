#include "config/trigger_event_document.h"

#include <tinyxml.h>

#include "support/module_constants.h"

namespace brackenfold {

void TriggerEventDocuments::SendTriggerEvent(TriggerKind kind, uint32_t number, int32_t alarm,
                                             CalendarTime t) {
    // Both fields from one unsigned value, so that a time before 1970 gives
    // neither a negative quotient nor a negative remainder; the low 32 bits
    // of the seconds are what the host reads.
    const uint64_t sinceEpoch = static_cast<uint64_t>(t - UnixEpochCalendarTime);
    const int32_t seconds = static_cast<int32_t>(static_cast<uint32_t>(sinceEpoch / 1000));
    const int32_t milliseconds = static_cast<int32_t>(sinceEpoch % 1000);

    TiXmlDocument document;
    document.LinkEndChild(new TiXmlDeclaration("", "", ""));
    TiXmlElement* root = new TiXmlElement("Kelm");
    document.LinkEndChild(root);
    TiXmlElement* section =
        new TiXmlElement(kind == TriggerKind::Soft ? "SoftTriggers" : "TimeTriggers");
    section->SetAttribute("ID", ModuleId);
    root->LinkEndChild(section);
    TiXmlElement* input = new TiXmlElement("Input");
    input->SetAttribute("Number", DocumentNumberFromKey(number));
    input->SetAttribute("Alarm", alarm);
    input->SetAttribute("Time", seconds);
    input->SetAttribute("Milliseconds", milliseconds);
    section->LinkEndChild(input);
    channel_->SendDocument(document, MessageKindTriggerEvent);
}

}  // namespace brackenfold
