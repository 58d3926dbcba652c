// brackenfold-check as an operator runs it: what it makes of a hand-edited
// file must be what the module makes of it.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "module_fixture.h"

namespace brackenfold_test {
namespace {

struct CheckRun {
    int ExitCode = -1;
    std::string Output;  // standard output and standard error
};

// Runs the check in the working directory with TZ set to zone.
CheckRun RunCheck(const std::vector<std::string>& args, const char* zone = "Europe/Berlin") {
    int pipeFds[2];
    CheckRun run;
    if (pipe(pipeFds) != 0) return run;
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<std::string> all = {BRACKENFOLD_CHECK_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : all) argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        setenv("TZ", zone, 1);
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        close(pipeFds[0]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    char buffer[4096];
    ssize_t got;
    while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0) run.Output.append(buffer, got);
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

bool HasLine(const std::string& output, const std::string& line) {
    std::istringstream in(output);
    for (std::string each; std::getline(in, each);) {
        if (each == line) return true;
    }
    return false;
}

std::string Repeated(const std::string& text, int count) {
    std::string result;
    for (int i = 0; i < count; ++i) result += text;
    return result;
}

using CheckTest = ModuleTest;

TEST_F(CheckTest, HandEditedFileReadsAsTheModuleReadsIt) {
    WriteFile("Brackenfold.xml",
              "<?xml ?>\n"
              "<Kelm Delta=\"0\">\n"
              "    <SoftTriggers ID=\"2097152\">\n"
              "        <Input Number=\"1\" Name=\"Door\" />\n"
              "        <Input Number=\"x\" Name=\"Gate\" />\n"
              "        <Input Number=\"2\" Name=\"Yard\" name=\"yard\" />\n"
              "        <Input Number=\"1\" Delete=\"1\" />\n"
              "    </SoftTriggers>\n"
              "    <SoftTriggers ID=\"7\">\n"
              "        <Input Number=\"3\" Name=\"Other\" />\n"
              "    </SoftTriggers>\n"
              "    <TimeTriggers ID=\"2097152\">\n"
              "        <Input Number=\"5\" Name=\"Night\" Start=\"79200\" End=\"21599\" />\n"
              "        <Input Number=\"6\" Name=\"Late\" Start=\"79200\" End=\"90000\" "
              "Days=\"129\" />\n"
              "        <Input Number=\"7\" Name=\"Wrap\" Start=\"79200\" End=\"21599\" "
              "Days=\"0\" />\n"
              "    </TimeTriggers>\n"
              "</Kelm>\n");
    const CheckRun run = RunCheck({"--now", "2024-03-29 12:00:00"});
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(run.Output,
              "Brackenfold.xml: loads\n"
              "Soft triggers (1):\n"
              "  2 \"Yard\"\n"
              "Time triggers (2):\n"
              "  6 \"Late\": 22:00:00-23:59:59 (End 90000: to the end of the day); Sunday (Days "
              "129; bits above 6 ignored)\n"
              "  7 \"Wrap\": 22:00:00-05:59:59, wraps past midnight; no days: never due (Days 0)\n"
              "Skipped or ignored (4):\n"
              "  row 5, column 9: \"Input\" Number=\"x\": no integer \"Number\": the \"Input\" is "
              "skipped\n"
              "  row 6, column 39: attribute \"name\" of \"Input\" Number=\"2\" in "
              "\"SoftTriggers\": ignored\n"
              "  row 9, column 5: \"SoftTriggers\" ID=\"7\": section for another \"ID\": the "
              "section is skipped\n"
              "  row 13, column 9: \"Input\" Number=\"5\": no integer \"Days\": the \"Input\" is "
              "skipped\n"
              "Deletions and overrides (1):\n"
              "  soft trigger 1 is deleted by a later \"Input\"\n"
              "At 2024-03-29 12:00:00 CET (+0100):\n"
              "  6 \"Late\": not due; due from 2024-03-31 22:00:00 CEST (+0200)\n"
              "  7 \"Wrap\": not due; never changes within 8 days\n");

    // The module keeps exactly the triggers that the check lists.
    LoadAndOpen();
    EXPECT_EQ(ConfigurationFile(),
              "<?xml ?>\n"
              "<Kelm Delta=\"0\">\n"
              "    <SoftTriggers ID=\"2097152\">\n"
              "        <Input Number=\"2\" Name=\"Yard\" />\n"
              "    </SoftTriggers>\n"
              "    <TimeTriggers ID=\"2097152\">\n"
              "        <Input Number=\"6\" Name=\"Late\" Start=\"79200\" End=\"90000\" "
              "Days=\"129\" />\n"
              "        <Input Number=\"7\" Name=\"Wrap\" Start=\"79200\" End=\"21599\" "
              "Days=\"0\" />\n"
              "    </TimeTriggers>\n"
              "</Kelm>\n");
}

TEST_F(CheckTest, DueNowAndNextChangeInBerlinAcrossDaylightSaving) {
    WriteFile("Brackenfold.xml",
              "<Kelm><TimeTriggers ID=\"2097152\">"
              "<Input Number=\"5\" Name=\"Night\" Start=\"79200\" End=\"21599\" Days=\"62\" />"
              "<Input Number=\"6\" Name=\"Weekend\" Start=\"0\" End=\"86399\" Days=\"65\" />"
              "<Input Number=\"8\" Name=\"Small hours\" Start=\"8100\" End=\"9900\" Days=\"1\" />"
              "</TimeTriggers></Kelm>");
    struct Case {
        const char* now;
        const char* line;
    };
    const Case cases[] = {
        // Friday night: the wrapped window ends at midnight, Saturday is not in Days.
        {"2024-03-29 23:00:00", "  5 \"Night\": due; not due from 2024-03-30 00:00:00 CET (+0100)"},
        // 02:15-02:45 on Sunday 31 March is skipped by the clock: due a week later.
        {"2024-03-30 12:00:00",
         "  8 \"Small hours\": not due; due from 2024-04-07 02:15:00 CEST (+0200)"},
        {"2024-03-31 01:59:59",
         "  8 \"Small hours\": not due; due from 2024-04-07 02:15:00 CEST (+0200)"},
        {"2024-03-30 12:00:00",
         "  6 \"Weekend\": due; not due from 2024-04-01 00:00:00 CEST (+0200)"},
        // The weekend of the 25-hour Sunday.
        {"2024-10-26 12:00:00",
         "  6 \"Weekend\": due; not due from 2024-10-28 00:00:00 CET (+0100)"},
        // The repeated hour: due first in summer time, then once more in winter time.
        {"2024-10-27 01:00:00",
         "  8 \"Small hours\": not due; due from 2024-10-27 02:15:00 CEST (+0200)"},
        {"2024-10-27 03:00:00",
         "  8 \"Small hours\": not due; due from 2024-11-03 02:15:00 CET (+0100)"},
        {"2024-10-28 05:59:59", "  5 \"Night\": due; not due from 2024-10-28 06:00:00 CET (+0100)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now);
        const CheckRun run = RunCheck({"--now", c.now, "Brackenfold.xml"});
        EXPECT_EQ(run.ExitCode, 0);
        EXPECT_TRUE(HasLine(run.Output, c.line)) << run.Output;
    }
}

TEST_F(CheckTest, FilesThatDoNotLoadExitWithOne) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string line;
    };
    const Case cases[] = {
        {"unclosed tag",
         "<Kelm>\n  <SoftTriggers ID=\"2097152\">\n    <Input Number=\"1\" "
         "Name=\"Door\"\n</Kelm>\n",
         "Brackenfold.xml: does not load: Error reading Attributes. at row 4 column 1"},
        {"nested too deep", Repeated("<a>\n", 300),
         "Brackenfold.xml: does not load: Error document refused: elements nested deeper than "
         "256 levels. at row 257 column 1"},
        {"empty", "", "Brackenfold.xml: does not load: Error document empty. at row 0 column 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile("Brackenfold.xml", c.bytes);
        const CheckRun run = RunCheck({});
        EXPECT_EQ(run.ExitCode, 1);
        EXPECT_TRUE(HasLine(run.Output, c.line)) << run.Output;
    }
    ASSERT_EQ(unlink("Brackenfold.xml"), 0);
    EXPECT_EQ(RunCheck({}).ExitCode, 1);
    EXPECT_EQ(RunCheck({"--now", "2024-02-30 00:00:00"}).ExitCode, 2);
}

TEST_F(CheckTest, ShippedExampleIsAFileTheModuleWritesUnchanged) {
    const std::string example =
        ReadFile(std::string(BRACKENFOLD_SOURCE_DIR) + "/examples/Brackenfold.xml");
    ASSERT_FALSE(example.empty());
    WriteFile("Brackenfold.xml", example);
    const CheckRun run = RunCheck({"--now", "2024-03-29 12:00:00"});
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_TRUE(HasLine(run.Output, "Skipped or ignored (0):")) << run.Output;
    EXPECT_TRUE(HasLine(run.Output, "Time triggers (2):")) << run.Output;
    LoadAndOpen();
    EXPECT_EQ(ConfigurationFile(), example);
}

}  // namespace
}  // namespace brackenfold_test
