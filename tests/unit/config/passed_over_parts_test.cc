// What a rewrite of the configuration file drops, and what it does not:
// formatting, applied deletions and overrides drop nothing.
#include "config/passed_over_parts.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <string>

namespace brackenfold_test {
namespace {

// The attributes go straight after the name, so a caller's own string must begin with a space, as
// " ID=\"7\"" does.
std::string Section(const std::string& name, const std::string& inputs,
                    const std::string& attributes = " ID=\"2097152\"") {
    return "<" + name + attributes + ">" + inputs + "</" + name + ">";
}

// Two lines come before the sections, so the first section starts at row 3, column 1, and whatever
// follows the document starts at row 5. The positions expected in the table rest on this layout;
// changing a line here shifts them.
std::string File(const std::string& sections) {
    return "<?xml ?>\n<Kelm Delta=\"0\">\n" + sections + "\n</Kelm>\n";
}

// Runs each file through ParseFileBytes and then through both FindDroppedParts and
// CountDroppedParts, which must agree on the number of parts and on the first one.
TEST(PassedOverPartsTest, WhatTheRewriteDrops) {
    const std::string door = "<Input Number=\"1\" Name=\"Door\" />";
    const std::string night =
        "<Input Number=\"5\" Name=\"Night\" Start=\"1\" End=\"2\" Days=\"3\" />";
    struct Case {
        const char* what;
        std::string file;
        // Counts the parts, not the faults in the text: an "Input" without an integer "Number" is
        // one part, and its unknown "Numbr" adds no second.
        size_t count;
        std::string first;  // "row:column text" of the first part
    };
    // Columns follow from the text. The opening tag <SoftTriggers ID="2097152"> has 27 characters,
    // so its first "Input" is at column 28; <Input Number="1" Name="Door" and the space after it
    // take 30 more, which puts a third attribute at column 58. The first part is the first by
    // position in the file: with a time section ahead of a soft one, the time "Input" is expected
    // first although the reader takes the soft section first. The "Config" case counts 3: the
    // root's name, "Site" and "Note", but not "Delta".
    const Case cases[] = {
        {"the module's own file",
         File(Section("SoftTriggers", door) + Section("TimeTriggers", night)), 0, ""},
        {"formatting",
         "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Kelm Delta='7'>\r\n\t"
         "<TimeTriggers ID=\" 2097152\"><Input Days=\"3\" End=\"2\" Start=\"1\" Name='N&#105;ght' "
         "Number=\"5\"/></TimeTriggers>\r\n\t<SoftTriggers ID=\"2097152\"/>\r\n</Kelm>\r\n",
         0, ""},
        {"an applied deletion and an override",
         File(Section("SoftTriggers", door + "<Input Number=\"1\" Delete=\"1\" />" + door +
                                          "<Input Number=\"1\" Name=\"Gate\" />")),
         0, ""},
        {"two sections for the module",
         File(Section("SoftTriggers", door) + Section("SoftTriggers", "")), 0, ""},
        {"a misspelt section", File(Section("Softtriggers", door) + Section("TimeTriggers", night)),
         1,
         "3:1 \"Softtriggers\" ID=\"2097152\": not \"SoftTriggers\" or \"TimeTriggers\" (names "
         "are compared exactly): ignored"},
        {"an Input with Numbr and an unknown attribute inside it",
         File(Section("SoftTriggers", "<Input Numbr=\"1\" Name=\"Door\" />")), 1,
         "3:28 \"Input\": no integer \"Number\": the \"Input\" is skipped"},
        {"unknown attributes",
         File(Section("SoftTriggers", "<Input Number=\"1\" Name=\"Door\" Colour=\"red\" />")), 1,
         "3:58 attribute \"Colour\" of \"Input\" Number=\"1\" in \"SoftTriggers\": ignored"},
        {"a comment", File("<!-- the door -->" + Section("SoftTriggers", door)), 1,
         "3:1 comment \" the door \" in the root \"Kelm\": dropped"},
        {"a section for another module with inputs",
         File(Section("SoftTriggers", door + door, " ID=\"7\"")), 1,
         "3:1 \"SoftTriggers\" ID=\"7\": section for another \"ID\": the section is skipped"},
        {"a time Input without Days",
         File(Section("TimeTriggers", "<Input Number=\"5\" Name=\"N\" Start=\"1\" End=\"2\" />")),
         1, "3:28 \"Input\" Number=\"5\": no integer \"Days\": the \"Input\" is skipped"},
        {"skips in a time section before a soft one, which the reader takes first",
         File(Section("TimeTriggers", "<Input Number=\"5\" Name=\"N\" />") +
              Section("SoftTriggers", "<Input Numbr=\"1\" Name=\"Door\" />")),
         2, "3:28 \"Input\" Number=\"5\": no integer \"Start\": the \"Input\" is skipped"},
        {"Delete other than 1",
         File(Section("SoftTriggers", "<Input Number=\"1\" Name=\"Door\" Delete=\"yes\" />")), 1,
         "3:58 attribute \"Delete\"=\"yes\" of \"Input\" Number=\"1\": only 1 deletes; dropped"},
        {"attributes of the root and a section, another root name",
         "<Config Delta=\"0\" Site=\"North\"><SoftTriggers ID=\"2097152\" Note=\"x\">" + door +
             "</SoftTriggers></Config>",
         3, "1:1 the root \"Config\" is written back as \"Kelm\""},
        {"text, CDATA, markup and children of an Input",
         File(Section("SoftTriggers", "<Input Number=\"1\" Name=\"Door\">front<x/></Input>") +
              "loose<![CDATA[raw]]><!DOCTYPE x>"),
         5, "3:58 text \"front\" in \"Input\" Number=\"1\": dropped"},
        {"a second top-level element and a processing instruction",
         File(Section("SoftTriggers", door)) + "<?pi x?><Kelm/>", 2,
         "5:1 markup <?pi x?> at the top level: dropped"},
        {"text after the document", File(Section("SoftTriggers", door)) + "trailing words", 1,
         "5:1 text that the parser does not read (after the document or a NUL byte): dropped"},
        {"a long comment is cut", "<Kelm><!--" + std::string(100, 'c') + "--></Kelm>", 1,
         "1:7 comment \"" + std::string(40, 'c') + "...\" in the root \"Kelm\": dropped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TiXmlDocument document;
        std::string error;
        brackenfold::UnreadTail tail;
        // ParseFileBytes takes a pointer to the bytes and the table is const, so each case hands
        // over its own copy.
        std::string file = c.file;
        // The document holds nothing of the text the parser did not read, so that is carried in
        // tail. Without passing tail on, the "trailing words" case would have no source for its
        // part. A failed parse ends the test, as the later checks need a document.
        ASSERT_TRUE(brackenfold::ParseFileBytes(&file, &document, &error, &tail)) << error;
        const auto parts = brackenfold::FindDroppedParts(document, tail);
        // Gathers every part as a line of text, so that a wrong count shows what was found.
        std::string all;
        for (const auto& part : parts) {
            all += std::to_string(part.Row) + ":" + std::to_string(part.Column) + " " + part.Text +
                   "\n";
        }
        // Does not stop the test on a mismatch, so the first part is still compared and the
        // remaining cases still run.
        EXPECT_EQ(parts.size(), c.count) << all;
        // Cases that drop nothing have no parts[0] to read; their expected text is empty and only
        // the count is checked.
        if (!parts.empty()) {
            EXPECT_EQ(std::to_string(parts[0].Row) + ":" + std::to_string(parts[0].Column) + " " +
                          parts[0].Text,
                      c.first);
        }
        // What Open logs, counted without holding the parts.
        brackenfold::PassedOverPart first;
        // Fills first through the pointer while counting. It is compared with the same expected
        // text as parts[0], so the row, column and wording must match between the two functions.
        EXPECT_EQ(brackenfold::CountDroppedParts(document, tail, &first), c.count);
        if (!parts.empty()) {
            EXPECT_EQ(
                std::to_string(first.Row) + ":" + std::to_string(first.Column) + " " + first.Text,
                c.first);
        }
    }
}

TEST(PassedOverPartsTest, IgnoredPartsAreTheChecksSubset) {
    // Comments and the root's name are the rewrite's business, not the
    // reading rules': the check does not list them.
    TiXmlDocument document;
    std::string error;
    // Holds three departures: another root name, a comment and a misspelt section. Only the last
    // one may come back from FindIgnoredParts, hence the size of 1 below.
    std::string file = "<Config><!-- c --><Softtriggers ID=\"2097152\"/></Config>";
    ASSERT_TRUE(brackenfold::ParseFileBytes(&file, &document, &error));
    const auto parts = brackenfold::FindIgnoredParts(document);
    // Must stop the test on a mismatch, because the next line reads parts[0].
    ASSERT_EQ(parts.size(), 1u);
    // Position 0 means the text begins with these words; the rest of the message is left open here
    // and is spelled out in full in the table above.
    EXPECT_EQ(parts[0].Text.find("\"Softtriggers\" ID=\"2097152\": not"), 0u);
}

}  // namespace
}  // namespace brackenfold_test
