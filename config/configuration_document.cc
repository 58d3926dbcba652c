#include "config/configuration_document.h"

#include <tinyxml.h>

#include "config/configuration_printing.h"
#include "config/configuration_rules.h"
#include "support/module_constants.h"

namespace brackenfold {

namespace {

constexpr const char* SoftSectionName = "SoftTriggers";
constexpr const char* TimeSectionName = "TimeTriggers";

// "<SoftTriggers ID="2097152"" without its end.
std::string SectionStart(const char* name) {
    std::string tag = std::string("<") + name;
    AppendIntAttribute("ID", ModuleId, &tag);
    return tag;
}

// Lines as TinyXML prints the document of a declaration, the root "Kelm"
// with "Delta" 0, and the two sections with one "Input" per entry; a
// section without entries is one self-closing tag.
void PrintLines(TriggerEngine& engine, ConfigurationPrinter* printer)
    REQUIRES(engine.InstanceLock) {
    printer->Line(0, "<?xml ?>");
    printer->Line(0, "<Kelm Delta=\"0\">");
    std::string line;

    const std::string soft = SectionStart(SoftSectionName);
    if (engine.SoftTriggerCount() == 0) {
        printer->Line(1, soft + " />");
    } else {
        printer->Line(1, soft + ">");
        engine.ForEachSoftTrigger(
            [&](uint32_t number, const std::string& name, const SoftTriggerRecord&) {
                line = "<Input";
                AppendIntAttribute("Number", DocumentNumberFromKey(number), &line);
                AppendTextAttribute("Name", name, &line);
                line += " />";
                printer->Line(2, line);
            });
        printer->Line(1, std::string("</") + SoftSectionName + ">");
    }

    const std::string time = SectionStart(TimeSectionName);
    if (engine.TimeTriggerCount() == 0) {
        printer->Line(1, time + " />");
    } else {
        printer->Line(1, time + ">");
        engine.ForEachTimeTrigger(
            [&](uint32_t number, const std::string& name, const TimeTriggerRecord& record) {
                line = "<Input";
                AppendIntAttribute("Number", DocumentNumberFromKey(number), &line);
                AppendTextAttribute("Name", name, &line);
                AppendIntAttribute("Start", record.Start, &line);
                AppendIntAttribute("End", record.End, &line);
                AppendIntAttribute("Days", record.Days, &line);
                line += " />";
                printer->Line(2, line);
            });
        printer->Line(1, std::string("</") + TimeSectionName + ">");
    }
    printer->Line(0, "</Kelm>");
}

}  // namespace

void BuildConfiguration(TriggerEngine& engine, std::string* file) {
    // Names that escaping lengthens sixfold would make the text grow by
    // doubling, to three times its length at once: the lines are measured
    // first, and printed into exactly the memory that they take.
    ConfigurationPrinter measure(nullptr);
    PrintLines(engine, &measure);
    file->reserve(measure.FileBytes());
    ConfigurationPrinter printer(file);
    PrintLines(engine, &printer);
}

bool ApplyConfiguration(TriggerEngine& engine, const TiXmlDocument& document, bool fromFile) {
    // Applies what the reader finds; runs within this call, under the
    // caller's exclusive hold of the engine's lock.
    class Applying : public ConfigurationVisitor {
      public:
        explicit Applying(TriggerEngine* engine) : engine_(engine) {}
        void DeleteSoft(uint32_t number) override {
            engine_->InstanceLock.AssertHeld();
            engine_->DeleteSoftTrigger(number);
        }
        void SetSoft(uint32_t number, const char* name) override {
            engine_->InstanceLock.AssertHeld();
            engine_->SetSoftTrigger(number, name);
        }
        void DeleteTime(uint32_t number) override {
            engine_->InstanceLock.AssertHeld();
            engine_->DeleteTimeTrigger(number);
        }
        void SetTime(uint32_t number, const char* name, int32_t start, int32_t end,
                     int32_t days) override {
            engine_->InstanceLock.AssertHeld();
            engine_->SetTimeTrigger(number, name, start, end, days);
        }

      private:
        TriggerEngine* const engine_;
    };
    Applying applying(&engine);
    return ReadConfiguration(document, fromFile, &applying);
}

}  // namespace brackenfold
