/*
 * Produces the texts that the tests expect from the module for a given set of tables, and reads
 * the events that it sends. One generator walks the tables and passes each line with its depth to
 * a callback. The file form indents the line and ends it, the report form ignores the depth and
 * joins the lines, so the two can differ only in white space. Event parsing stands apart and
 * shares no state with them.
 */
#include "configuration_model.h"

#include <tinyxml.h>

namespace brackenfold_test {

namespace {

// The lines of the configuration document of tables, each with its depth.
template <typename Line>
void ConfigurationLines(const Tables& tables, Line line) {
    const std::string id = " ID=\"2097152\"";
    line(0, "<?xml ?>");
    line(0, "<Kelm Delta=\"0\">");
    // An empty table is one self-closing element, not an opening and a closing tag.
    if (tables.Soft.empty()) {
        line(1, "<SoftTriggers" + id + " />");
    } else {
        line(1, "<SoftTriggers" + id + ">");
        for (const auto& [number, name] : tables.Soft) {
            // Keys sort unsigned but print signed: 4294967295 comes last and reads "-1".
            line(2, "<Input Number=\"" + std::to_string(static_cast<int32_t>(number)) +
                        "\" Name=\"" + name + "\" />");
        }
        line(1, "</SoftTriggers>");
    }
    if (tables.Time.empty()) {
        line(1, "<TimeTriggers" + id + " />");
    } else {
        line(1, "<TimeTriggers" + id + ">");
        for (const auto& [number, w] : tables.Time) {
            line(2, "<Input Number=\"" + std::to_string(static_cast<int32_t>(number)) +
                        "\" Name=\"" + w.Name + "\" Start=\"" + std::to_string(w.Start) +
                        "\" End=\"" + std::to_string(w.End) + "\" Days=\"" +
                        std::to_string(w.Days) + "\" />");
        }
        line(1, "</TimeTriggers>");
    }
    line(0, "</Kelm>");
}

}  // namespace

std::string ExpectedFile(const Tables& tables) {
    std::string text;
    ConfigurationLines(tables, [&text](int depth, const std::string& line) {
        text += std::string(4 * depth, ' ') + line + "\n";
    });
    return text;
}

std::string ExpectedReport(const Tables& tables) {
    std::string text;
    ConfigurationLines(tables, [&text](int, const std::string& line) { text += line; });
    return text;
}

bool ParseEvent(const std::string& text, Event* event) {
    TiXmlDocument document;
    document.Parse(text.c_str());
    const TiXmlElement* root = document.RootElement();
    const TiXmlElement* section = root ? root->FirstChildElement() : nullptr;
    const TiXmlElement* input = section ? section->FirstChildElement("Input") : nullptr;
    int number = 0, alarm = 0;
    // The event is filled only after both numbers have been read, so a false return leaves it
    // untouched.
    if (input == nullptr || input->QueryIntAttribute("Number", &number) != TIXML_SUCCESS ||
        input->QueryIntAttribute("Alarm", &alarm) != TIXML_SUCCESS) {
        return false;
    }
    event->Section = section->ValueStr();
    event->Number = static_cast<uint32_t>(number);
    event->Alarm = alarm;
    return true;
}

}  // namespace brackenfold_test
