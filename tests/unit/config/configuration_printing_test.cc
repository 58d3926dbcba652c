// The configuration printed straight from the tables is byte for byte what
// TinyXML prints for the configuration document built of the same entries:
// its file printer (as TiXmlDocument::SaveFile) and its stream printer.
#include "config/configuration_printing.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <tinyxml.h>
#include <unistd.h>

#include <string>

#include "engine_fixture.h"

namespace brackenfold_test {
namespace {

using ConfigurationPrintingTest = EngineTest;

// The document as TinyXML builds it: declaration, "Kelm" with "Delta" 0,
// the two sections, one "Input" per entry with its attributes in order.
void BuildReference(TriggerEngine& engine, TiXmlDocument* document) {
    document->LinkEndChild(new TiXmlDeclaration("", "", ""));
    TiXmlElement* root = new TiXmlElement("Kelm");
    root->SetAttribute("Delta", 0);
    document->LinkEndChild(root);
    TiXmlElement* soft = new TiXmlElement("SoftTriggers");
    soft->SetAttribute("ID", ModuleId);
    root->LinkEndChild(soft);
    TiXmlElement* time = new TiXmlElement("TimeTriggers");
    time->SetAttribute("ID", ModuleId);
    root->LinkEndChild(time);
    MutexLock lock(&engine.InstanceLock);
    engine.ForEachSoftTrigger(
        [soft](uint32_t number, const std::string& name, const SoftTriggerRecord&) {
            TiXmlElement* input = new TiXmlElement("Input");
            input->SetAttribute("Number", DocumentNumberFromKey(number));
            input->SetAttribute("Name", name);
            soft->LinkEndChild(input);
        });
    engine.ForEachTimeTrigger(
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

void ExpectSameAsTinyXml(TriggerEngine& engine) {
    TiXmlDocument reference;
    BuildReference(engine, &reference);
    TiXmlPrinter filePrinter;
    reference.Accept(&filePrinter);
    TiXmlPrinter streamPrinter;
    streamPrinter.SetStreamPrinting();
    reference.Accept(&streamPrinter);
    // ctest runs the cases of this binary as processes side by side.
    const std::string path =
        testing::TempDir() + "brackenfold-reference-" + std::to_string(getpid()) + ".xml";
    ASSERT_TRUE(reference.SaveFile(path.c_str()));
    std::string saved;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) saved.append(chunk, n);
        fclose(f);
    }
    remove(path.c_str());

    std::string file;
    {
        MutexLock lock(&engine.InstanceLock);
        BuildConfiguration(engine, &file);
    }
    EXPECT_EQ(file, saved);
    EXPECT_EQ(file, filePrinter.Str());
    // In one allocation of its own length: escaped names make it longer
    // than any estimate, and growing by doubling would hold up to three
    // times that at once.
    EXPECT_EQ(file.capacity(), file.size());
    std::string report = file;
    brackenfold::CompactConfiguration(&report);
    EXPECT_EQ(report, streamPrinter.Str());
}

TEST_F(ConfigurationPrintingTest, EmptyTables) { ExpectSameAsTinyXml(engine_); }

TEST_F(ConfigurationPrintingTest, NamesThatNeedEncodingAndExtremeNumbers) {
    const char* names[] = {
        "",
        "Door",
        "say \"hi\"",
        "it's",
        "both \" and '",
        "a<b>&c",
        "&#x41; &amp;",
        "tab\there",
        "line\nbreak",
        "\x01\x1f",
        "caf\xc3\xa9",
        "\xe2\x82\xac",
        "trailing space ",
    };
    uint32_t number = 0;
    for (const char* name : names) {
        AddSoft(number, name);
        MutexLock lock(&engine_.InstanceLock);
        engine_.SetTimeTrigger(number, name, -1, 2147483647, -2147483647 - 1);
        number += 1000;
    }
    AddSoft(4294967295u, "minus one");
    AddSoft(2147483648u, "lowest");
    // Sixfold when escaped.
    AddSoft(7, std::string(5000, '"'));
    ExpectSameAsTinyXml(engine_);
}

TEST_F(ConfigurationPrintingTest, OnlyOneSectionHoldsEntries) {
    AddSoft(1, "Door");
    ExpectSameAsTinyXml(engine_);
    ClearTables();
    AddTime(5, 79200, 21599, 62);
    ExpectSameAsTinyXml(engine_);
}

}  // namespace
}  // namespace brackenfold_test
