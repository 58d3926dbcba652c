#include "config/configuration_document.h"

#include <tinyxml.h>

#include "config/configuration_printing.h"
#include "config/configuration_rules.h"
#include "support/module_constants.h"

namespace brackenfold {

namespace {

// A line of markup as it stands.
void MarkupLine(ConfigurationPrinter* printer, int depth, const char* text) {
    printer->BeginLine(depth);
    printer->Text(text);
    printer->EndLine();
}

// The start tag of a section for the module, self-closing when it is empty.
void SectionLine(ConfigurationPrinter* printer, const char* name, bool empty) {
    printer->BeginLine(1);
    printer->Text("<");
    printer->Text(name);
    printer->IntAttribute("ID", ModuleId);
    printer->Text(empty ? " />" : ">");
    printer->EndLine();
}

// Lines as TinyXML prints the document of a declaration, the root "Kelm"
// with "Delta" 0, and the two sections with one "Input" per entry; a
// section without entries is one self-closing tag.
void PrintLines(TriggerEngine& engine, ConfigurationPrinter* printer)
    REQUIRES(engine.InstanceLock) {
    MarkupLine(printer, 0, "<?xml ?>");
    MarkupLine(printer, 0, "<Kelm Delta=\"0\">");

    SectionLine(printer, "SoftTriggers", engine.SoftTriggerCount() == 0);
    if (engine.SoftTriggerCount() != 0) {
        engine.ForEachSoftTrigger(
            [printer](uint32_t number, const std::string& name, const SoftTriggerRecord&) {
                printer->BeginLine(2);
                printer->Text("<Input");
                printer->IntAttribute("Number", DocumentNumberFromKey(number));
                printer->TextAttribute("Name", name);
                printer->Text(" />");
                printer->EndLine();
            });
        MarkupLine(printer, 1, "</SoftTriggers>");
    }

    SectionLine(printer, "TimeTriggers", engine.TimeTriggerCount() == 0);
    if (engine.TimeTriggerCount() != 0) {
        engine.ForEachTimeTrigger(
            [printer](uint32_t number, const std::string& name, const TimeTriggerRecord& record) {
                printer->BeginLine(2);
                printer->Text("<Input");
                printer->IntAttribute("Number", DocumentNumberFromKey(number));
                printer->TextAttribute("Name", name);
                printer->IntAttribute("Start", record.Start);
                printer->IntAttribute("End", record.End);
                printer->IntAttribute("Days", record.Days);
                printer->Text(" />");
                printer->EndLine();
            });
        MarkupLine(printer, 1, "</TimeTriggers>");
    }
    MarkupLine(printer, 0, "</Kelm>");
}

}  // namespace

bool ParserTakesConfiguration(TriggerEngine& engine, const std::string& file, std::string* why) {
    // The declaration and the root with "Delta", two sections with "ID"; an
    // "Input" with "Number" and "Name", and for a time trigger "Start", "End"
    // and "Days".
    const uint64_t element = TIXML_LARGE_NODE_WEIGHT;
    const uint64_t nodes = element + (element + 1) + 2 * (element + 1) +
                           (element + 2) * engine.SoftTriggerCount() +
                           (element + 5) * engine.TimeTriggerCount();
    if (file.size() > static_cast<size_t>(TIXML_MAX_DOCUMENT_BYTES)) {
        *why = std::to_string(file.size()) + " bytes, more than the " +
               std::to_string(TIXML_MAX_DOCUMENT_BYTES) + " that the parser takes";
        return false;
    }
    const bool dense = nodes > static_cast<uint64_t>(TIXML_NODE_ALLOWANCE) &&
                       nodes * TIXML_BYTES_PER_NODE > file.size();
    if (nodes > static_cast<uint64_t>(TIXML_MAX_DOCUMENT_NODES) || dense) {
        *why = std::to_string(nodes) + " weighed nodes in " + std::to_string(file.size()) +
               " bytes, more than the " + std::to_string(TIXML_MAX_DOCUMENT_NODES) +
               " that the parser takes";
        return false;
    }
    return true;
}

void BuildConfiguration(TriggerEngine& engine, std::string* file) {
    // Names that escaping lengthens sixfold would make the text grow by
    // doubling, to three times its length at once: the lines are measured
    // first, which encodes nothing, and printed into exactly the memory that
    // they take.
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
