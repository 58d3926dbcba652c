// Hand edits that the rewrite drops, through the built module and the
// operator's check: each kind found is copied first, logged with its exact
// text and listed by the check; and a copy that cannot be written holds
// every save back, so the file stays as the operator left it.
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "configuration_texts.h"
#include "module_fixture.h"
#include "tests/emulator.h"

namespace brackenfold_test {
namespace {

// A log record as the host receives it: quotes in the text come escaped.
// brackenfold-check -q on the file in the working directory: its exit status
// and standard output.
std::pair<int, std::string> QuietCheck() {
    FILE* out =
        popen((brackenfold_tests::ShellProgram(BRACKENFOLD_CHECK_PATH) + " -q Brackenfold.xml").c_str(),
              "r");
    if (out == nullptr) return {-1, "cannot run the check"};
    std::string text;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
    const int status = pclose(out);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

const char* const Head = "<?xml ?>\n";
const char* const Door = "        <Input Number=\"1\" Name=\"Door\" />\n";

using DroppedPartsTest = ModuleTest;

TEST_F(DroppedPartsTest, EachKindIsCopiedLoggedAndListed) {
    struct Case {
        const char* what;
        std::string file;
        int row, column;
        std::string part;
        // The check lists what the reading rules skip; the root's attributes
        // are the rewrite's alone.
        bool listed;
    };
    const std::string soft = "    <SoftTriggers ID=\"2097152\">\n";
    const Case cases[] = {
        {"a soft Input without Name",
         std::string(Head) + "<Kelm Delta=\"0\">\n" + soft + Door +
             "        <Input Number=\"2\" />\n"
             "    </SoftTriggers>\n</Kelm>\n",
         5, 9, "\"Input\" Number=\"2\": no \"Name\": the \"Input\" is skipped", true},
        {"a time Input without Name",
         std::string(Head) + "<Kelm Delta=\"0\">\n" + soft + Door +
             "    </SoftTriggers>\n    <TimeTriggers ID=\"2097152\">\n"
             "        <Input Number=\"5\" Start=\"79200\" End=\"21599\" Days=\"62\" />\n"
             "    </TimeTriggers>\n</Kelm>\n",
         7, 9, "\"Input\" Number=\"5\": no \"Name\": the \"Input\" is skipped", true},
        {"an attribute of the root other than Delta",
         std::string(Head) + "<Kelm Delta=\"0\" Site=\"North\">\n" + soft + Door +
             "    </SoftTriggers>\n</Kelm>\n",
         2, 17, "attribute \"Site\" of the root \"Kelm\": dropped", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : FilesStartingWith("Brackenfold.xml.edited-")) {
            unlink(name.c_str());
        }
        LoadLibrary();
        ClearMessages();
        WriteFile("Brackenfold.xml", c.file);
        const auto check = QuietCheck();
        EXPECT_EQ(check.first, 0);
        const std::string row = std::to_string(c.row), column = std::to_string(c.column);
        EXPECT_EQ(check.second,
                  c.listed ? "Brackenfold.xml:" + row + ":" + column + ": skipped: " + c.part + "\n"
                           : "");

        CallLoad();
        CallOpen();
        const auto copies = FilesStartingWith("Brackenfold.xml.edited-");
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(ReadFile(copies[0]), c.file);
        EXPECT_EQ(LogTexts(), std::vector<std::string>{LogRecord(
                                  "config file Brackenfold.xml: hand edits kept as " + copies[0] +
                                  "; the rewrite drops 1 of them, the first at row " + row +
                                  " column " + column + ": " + c.part)});
        EXPECT_EQ(ConfigurationFile(), DoorFile);
    }
}

// The copy cannot be written (the file size limit stops it, as a full disk
// would): Open applies the file but nothing replaces it, neither Open's own
// save nor an update's nor Close's, once the limit is lifted.
TEST_F(DroppedPartsTest, CopyThatCannotBeWrittenHoldsEverySaveBack) {
    const std::string file = std::string(Head) +
                             "<Kelm Delta=\"0\">\n    <SoftTriggers ID=\"2097152\">\n" + Door +
                             "        <Input Number=\"2\" />\n"
                             "    </SoftTriggers>\n</Kelm>\n";
    WriteFile("Brackenfold.xml", file);
    const sighandler_t previous = signal(SIGXFSZ, SIG_IGN);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit tiny = old;
    tiny.rlim_cur = 16;
    CallLoad();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    CallOpen();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    signal(SIGXFSZ, previous);
    EXPECT_EQ(LogTexts(),
              (std::vector<std::string>{
                  LogRecord("config file Brackenfold.xml: keeping a copy of hand edits failed "
                            "(File too large); it is not replaced, since the rewrite drops 1 of "
                            "them, the first at row 5 column 9: \"Input\" Number=\"2\": no "
                            "\"Name\": the \"Input\" is skipped"),
                  LogRecord("config save skipped: Brackenfold.xml is not replaced (keeping a "
                            "copy of its hand edits failed) until an Open reads it")}));
    ClearMessages();
    SendUpdate(
        "<Kelm Delta=\"1\"><SoftTriggers ID=\"2097152\"><Input Number=\"7\" Name=\"Gate\" "
        "/></SoftTriggers></Kelm>");
    const auto reports = MessageRecorder::Instance().MessagesOfKind(256);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].Text.find("<Input Number=\"1\" Name=\"Door\" /><Input Number=\"7\""),
              std::string::npos)
        << "the file was applied: " << reports[0].Text;
    CallClose();
    EXPECT_TRUE(LogTexts().empty()) << "the skipped save is told once";
    EXPECT_EQ(ConfigurationFile(), file);
    EXPECT_EQ(FilesStartingWith("Brackenfold.xml."), std::vector<std::string>{})
        << "no partial copy and no temporary file";
}

}  // namespace
}  // namespace brackenfold_test
