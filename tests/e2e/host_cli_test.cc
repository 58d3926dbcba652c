// Runs the built brackenfold-host as a child process, as a user would: its
// output, options and exit statuses.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "host_cli_fixture.h"
#include "module_fixture.h"

namespace brackenfold_test {
namespace {

// Text output from stdin commands: lines in order, in the documented format,
// with the working directory created and the configuration saved in it.
TEST_F(HostCliTest, RunsStdinCommandsAndPrintsEachMessageAsOneLine) {
    const std::string input = std::string("# set up one soft trigger\n\nupdate-inline ") +
                              UpdateGate + "\nalarm 3 1\n  alarm 3 0\n";
    const HostRun run = Run({"--dir", "work/nested"}, input);
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(run.Err, "");

    const std::vector<std::string> lines = Lines(run.Out);
    ASSERT_EQ(lines.size(), 5u) << run.Out;
    const std::regex shape(
        R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d) ([a-z]+) (<\?xml \?>.*))");
    const char* const kinds[] = {"announcement", "configuration", "configuration", "event",
                                 "event"};
    std::vector<std::string> texts;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, shape)) << lines[i];
        EXPECT_EQ(match[2].str(), kinds[i]) << lines[i];
        texts.push_back(match[3].str());
    }
    EXPECT_EQ(texts[0],
              "<?xml ?><Kelm Delta=\"0\"><Modules><Module Name=\"Brackenfold\" ID=\"2097152\" "
              "Version=\"6.8.6.77374\" /></Modules></Kelm>");
    EXPECT_EQ(texts[1].find("Gate"), std::string::npos);
    EXPECT_NE(texts[2].find("<Input Number=\"3\" Name=\"Gate\" />"), std::string::npos);
    EXPECT_NE(texts[3].find("<SoftTriggers ID=\"2097152\"><Input Number=\"3\" Alarm=\"1\" "),
              std::string::npos);
    EXPECT_NE(texts[4].find("<SoftTriggers ID=\"2097152\"><Input Number=\"3\" Alarm=\"0\" "),
              std::string::npos);

    EXPECT_NE(ReadFile(root_ + "/work/nested/Brackenfold.xml").find("Name=\"Gate\""),
              std::string::npos);
    EXPECT_FALSE(std::ifstream(root_ + "/Brackenfold.xml").good());
}

// JSON output from a scenario file given by a relative path: its FILE
// arguments are found next to it although --dir moves elsewhere; a bad line
// is reported by number and the run goes on to exit status 3.
TEST_F(HostCliTest, JsonLinesFromScenarioFileWithRelativeFiles) {
    ASSERT_EQ(mkdir((root_ + "/scenarios").c_str(), 0755), 0);
    WriteFile(root_ + "/scenarios/triggers.xml",
              "<Kelm Delta=\"1\"><SoftTriggers ID=\"2097152\">"
              "<Input Number=\"3\" Name=\"back\\slash\" /></SoftTriggers></Kelm>");
    WriteFile(root_ + "/scenarios/run.scenario",
              "# comment\n"
              "update triggers.xml\n"
              "alarm 3 5\n"
              "frobnicate now\n"
              "write-inline not xml at all\n");
    const HostRun run = Run({"--json", "--dir", "work", "scenarios/run.scenario"}, "");
    EXPECT_EQ(run.ExitCode, 3);
    EXPECT_NE(run.Err.find("run.scenario:4: frobnicate"), std::string::npos) << run.Err;
    EXPECT_EQ(Lines(run.Err).size(), 1u) << run.Err;

    const std::vector<std::string> lines = Lines(run.Out);
    ASSERT_EQ(lines.size(), 5u) << run.Out;
    const std::pair<const char*, long long> kinds[] = {{"announcement", 256},
                                                       {"configuration", 256},
                                                       {"configuration", 256},
                                                       {"event", 4},
                                                       {"log", 64}};
    std::vector<std::string> texts;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::map<std::string, std::string> strings;
        std::map<std::string, long long> numbers;
        ASSERT_TRUE(ParseFlatJsonObject(lines[i], &strings, &numbers)) << lines[i];
        EXPECT_EQ(strings.size(), 3u) << lines[i];
        EXPECT_EQ(numbers.size(), 1u) << lines[i];
        EXPECT_TRUE(std::regex_match(strings["time"],
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}.*)")))
            << lines[i];
        EXPECT_EQ(strings["kind"], kinds[i].first) << lines[i];
        EXPECT_EQ(numbers["kindValue"], kinds[i].second) << lines[i];
        texts.push_back(strings["text"]);
    }
    EXPECT_NE(texts[2].find("Name=\"back\\slash\""), std::string::npos) << texts[2];
    EXPECT_EQ(texts[3].rfind(
                  "<?xml ?><Kelm><SoftTriggers ID=\"2097152\"><Input Number=\"3\" Alarm=\"5\" ", 0),
              0u)
        << texts[3];
    EXPECT_EQ(texts[4],
              "<?xml ?><log_msg level=\"75\">alarm parse error Error document empty.</log_msg>");
}

// The library path of this process's libm, a shared library of the right
// architecture that is not a Brackenfold module.
std::string LibmPath() {
    void* handle = dlopen("libm.so.6", RTLD_NOW);
    if (handle == nullptr) return std::string();
    link_map* map = nullptr;
    std::string path;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) path = map->l_name;
    dlclose(handle);
    return path;
}

TEST_F(HostCliTest, ExitCodesForUnloadableModulesAndUsageErrors) {
    const std::string libm = LibmPath();
    ASSERT_FALSE(libm.empty());
    HostRun run = Run({"--module", libm}, "alarm 3 1\n");
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_NE(run.Err.find("does not export Load"), std::string::npos) << run.Err;
    EXPECT_EQ(run.Out, "");

    run = Run({"--module", root_ + "/missing/libnothing.so"}, "");
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_NE(run.Err.find("libnothing.so"), std::string::npos) << run.Err;
    EXPECT_EQ(run.Out, "");

    run = Run({"--no-such-option"}, "");
    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_NE(run.Err.find("--no-such-option"), std::string::npos) << run.Err;
    EXPECT_EQ(run.Out, "");
}

// A failed write to standard output ends the run (the long sleep never
// finishes), the module is closed, and the status is 1.
TEST_F(HostCliTest, WriteErrorOnStandardOutputEndsTheRun) {
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    WriteFile(root_ + "/stdin", "sleep 600000\nalarm 3 1\n");
    const int in = open((root_ + "/stdin").c_str(), O_RDONLY);
    const int err = open((root_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t pid = SpawnHost({"--dir", "work"}, root_, in, full, err);
    close(in);
    close(full);
    close(err);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitForChild(pid), 1);
    const std::string stderrText = ReadFile(root_ + "/stderr");
    EXPECT_NE(stderrText.find("brackenfold-host: stopped: standard output cannot be written"),
              std::string::npos)
        << stderrText;
    EXPECT_NE(stderrText.find(
                  "brackenfold-host: cannot write to standard output: No space left on device\n"),
              std::string::npos)
        << stderrText;
    // Close ran and saved the file.
    EXPECT_TRUE(brackenfold_test::FileExists(root_ + "/work/Brackenfold.xml"));
}

// SIGPIPE keeps its default action: once the reader is gone, the next
// message ends the host as it ends any filter (| head -1).
TEST_F(HostCliTest, ReaderGoingAwayEndsTheHostThroughSigpipe) {
    int in[2];
    int out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const int err = open((root_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t pid = SpawnHost({"--dir", "work"}, root_, in[0], out[1], err);
    close(in[0]);
    close(out[1]);
    close(err);
    ASSERT_GT(pid, 0);
    ASSERT_GE(Lines(ReadLines(out[0], 1)).size(), 1u);
    close(out[0]);
    // Commands after the reader has gone: their messages cannot be written.
    const std::string command = std::string("update-inline ") + UpdateGate + "\nsleep 600000\n";
    ASSERT_EQ(write(in[1], command.data(), command.size()), static_cast<ssize_t>(command.size()));
    EXPECT_EQ(WaitForChild(pid), 128 + SIGPIPE);
    close(in[1]);
}

// Every record has one shape: one line in text, the same four members in
// JSON; --echo puts each step before the messages that it causes.
TEST_F(HostCliTest, EveryRecordHasOneShapeAndEchoPrecedesWhatAStepCauses) {
    const std::string input = std::string("update-inline ") + UpdateGate +
                              "\nalarm 3 1\nshow-config\nwrite-inline <Kelm\n";
    const std::pair<const char*, int> expected[] = {
        {"announcement", 256}, {"configuration", 256},
        {"step", 0},           {"configuration", 256},
        {"step", 0},           {"event", 4},
        {"step", 0},           {"file", 0},
        {"step", 0},           {"log", 64},
    };
    const HostRun text = Run({"--echo", "--dir", "work"}, input);
    ASSERT_EQ(text.ExitCode, 0) << text.Err;
    const std::vector<std::string> lines = Lines(text.Out);
    ASSERT_EQ(lines.size(), std::size(expected)) << text.Out;
    const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d ([a-z]+) (.*))");
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, shape)) << lines[i];
        EXPECT_EQ(match[1].str(), expected[i].first) << lines[i];
    }
    EXPECT_NE(lines[4].find(" step stdin:2: alarm 3 1"), std::string::npos) << lines[4];
    EXPECT_NE(lines[7].find(" file <?xml ?>\\n<Kelm Delta=\"0\">\\n    <SoftTriggers"),
              std::string::npos)
        << lines[7];

    const HostRun json = Run({"--json", "--echo", "--dir", "work"}, input);
    ASSERT_EQ(json.ExitCode, 0) << json.Err;
    const std::vector<std::string> records = Lines(json.Out);
    ASSERT_EQ(records.size(), std::size(expected)) << json.Out;
    for (size_t i = 0; i < records.size(); ++i) {
        std::map<std::string, std::string> strings;
        std::map<std::string, long long> numbers;
        ASSERT_TRUE(ParseFlatJsonObject(records[i], &strings, &numbers)) << records[i];
        EXPECT_EQ(strings.size(), 3u) << records[i];
        EXPECT_EQ(numbers.size(), 1u) << records[i];
        EXPECT_EQ(strings["kind"], expected[i].first) << records[i];
        EXPECT_EQ(numbers["kindValue"], expected[i].second) << records[i];
    }
    std::map<std::string, std::string> strings;
    std::map<std::string, long long> numbers;
    ASSERT_TRUE(ParseFlatJsonObject(records[7], &strings, &numbers));
    EXPECT_EQ(strings["text"], ReadFile(root_ + "/work/Brackenfold.xml"));
}

TEST_F(HostCliTest, UsageErrorsOfCommandsAndTheVersion) {
    struct Case {
        const char* line;
        const char* error;
    };
    const Case cases[] = {
        {"update-inline", "stdin:1: update-inline: usage: update-inline XML"},
        {"update-inline   ", "stdin:1: update-inline: usage: update-inline XML"},
        {"write-inline", "stdin:1: write-inline: usage: write-inline TEXT"},
        {"write", "stdin:1: write: usage: write FILE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const HostRun run = Run({"--dir", "work"}, std::string(c.line) + "\n");
        EXPECT_EQ(run.ExitCode, 3);
        EXPECT_EQ(run.Err, std::string("brackenfold-host: ") + c.error + "\n");
        // Nothing reached the module: announcement and report only.
        EXPECT_EQ(Lines(run.Out).size(), 2u) << run.Out;
    }
    const HostRun version = Run({"--version"}, "");
    EXPECT_EQ(version.ExitCode, 0);
    EXPECT_EQ(version.Out, "brackenfold-host 6.8.6.77374\n");
}

// The usage line and the hint after a usage error name the program by the
// name it was run as, without its folder.
TEST_F(HostCliTest, UsageNamesTheProgramWithoutItsFolder) {
    ASSERT_EQ(mkdir((root_ + "/bin").c_str(), 0755), 0);
    ASSERT_EQ(symlink(BRACKENFOLD_HOST_PATH, (root_ + "/bin/kelm-stand-in").c_str()), 0);
    struct Case {
        std::string program;
        const char* name;
    };
    const Case cases[] = {
        {BRACKENFOLD_HOST_PATH, "brackenfold-host"},
        {root_ + "/bin/kelm-stand-in", "kelm-stand-in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        program_ = c.program;
        const HostRun help = Run({"--help"}, "");
        EXPECT_EQ(help.ExitCode, 0);
        EXPECT_EQ(Lines(help.Out).at(0),
                  std::string("Usage: ") + c.name +
                      " [--module PATH] [--dir DIR] [--json] [--echo] [--fail-on-log=LEVEL]");
        const HostRun wrong = Run({"--jsn"}, "");
        EXPECT_EQ(wrong.ExitCode, 2);
        EXPECT_EQ(wrong.Err, std::string("brackenfold-host: unknown option --jsn\nTry '") + c.name +
                                 " --help'.\n");
    }
}

// --fail-on-log=LEVEL: exit status 1 when the module logged at LEVEL or
// above, which comes before 3 for failed command lines; the level must be a
// whole number.
TEST_F(HostCliTest, FailOnLogEndsWithStatusOneWhenTheModuleLoggedAtTheLevel) {
    const std::string malformed = "write-inline <Kelm\n";
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int exitCode;
        const char* error;  // the end of standard error
    };
    const Case cases[] = {
        {{"--fail-on-log=75"},
         malformed,
         1,
         "brackenfold-host: --fail-on-log=75: the module logged 1 record at that level or above\n"},
        {{"--fail-on-log", "76"}, malformed, 0, ""},
        {{"--fail-on-log=75"}, "alarm 3 1\n", 0, ""},
        {{"--fail-on-log=-5"},
         malformed + "frobnicate\n" + malformed,
         1,
         "brackenfold-host: stdin:2: frobnicate: unknown command\n"
         "brackenfold-host: --fail-on-log=-5: the module logged 2 records at that level or "
         "above\n"},
        {{}, malformed, 0, ""},
        {{"--fail-on-log=high"}, "", 2, "--fail-on-log needs a whole number, not 'high'\n"},
        {{"--fail-on-log=99999999999"}, "", 2, "not '99999999999'\n"},
        {{"--fail-on-log"}, "", 2, "--fail-on-log needs a value\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args) + " " + c.input);
        std::vector<std::string> args = {"--dir", "work"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const HostRun run = Run(args, c.input);
        EXPECT_EQ(run.ExitCode, c.exitCode) << run.Err;
        if (c.exitCode == 2) {
            EXPECT_NE(run.Err.find(c.error), std::string::npos) << run.Err;
            EXPECT_EQ(run.Out, "");
        } else {
            EXPECT_EQ(run.Err, c.error);
        }
    }
}

// --echo: after a command that called the module, a "note" record says when
// the module sent nothing in answer (an alarm for an input that is not
// configured, a refresh, close, load); commands that do not reach the module
// get none. Without --echo there are neither steps nor notes.
TEST_F(HostCliTest, EchoNotesACommandThatMadeTheModuleSendNothing) {
    const std::string input = std::string("alarm 3 1\nupdate-inline ") + UpdateGate +
                              "\nalarm 3 1\nalarm 3 1\nalarm 3 0\nsleep 0\nupdate missing.xml\n"
                              "show-config\nload\n";
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"announcement", ""},
        {"configuration", ""},
        {"step", "stdin:1: alarm 3 1"},
        {"note", "stdin:1: alarm 3 1: the module sent nothing"},
        {"step", "stdin:2: update-inline <Kelm"},
        {"configuration", ""},
        {"step", "stdin:3: alarm 3 1"},
        {"event", ""},
        {"step", "stdin:4: alarm 3 1"},
        {"note", "stdin:4: alarm 3 1: the module sent nothing"},
        {"step", "stdin:5: alarm 3 0"},
        {"event", ""},
        {"step", "stdin:6: sleep 0"},
        {"step", "stdin:7: update missing.xml"},
        {"step", "stdin:8: show-config"},
        {"file", ""},
        {"step", "stdin:9: load"},
        {"note", "stdin:9: load: the module sent nothing"},
    };
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        // A fresh folder each: the first run saves trigger 3.
        std::vector<std::string> args = {"--echo", "--dir", json ? "work-json" : "work-text"};
        if (json) args.push_back("--json");
        const HostRun run = Run(args, input);
        EXPECT_EQ(run.ExitCode, 3) << run.Err;
        EXPECT_NE(run.Err.find("stdin:7: update: cannot read"), std::string::npos) << run.Err;
        const std::vector<std::string> lines = Lines(run.Out);
        ASSERT_EQ(lines.size(), expected.size()) << run.Out;
        for (size_t i = 0; i < lines.size(); ++i) {
            std::string kind;
            std::string text;
            if (json) {
                std::map<std::string, std::string> strings;
                std::map<std::string, long long> numbers;
                ASSERT_TRUE(ParseFlatJsonObject(lines[i], &strings, &numbers)) << lines[i];
                kind = strings["kind"];
                text = strings["text"];
                if (kind == "note") {
                    EXPECT_EQ(numbers["kindValue"], 0) << lines[i];
                }
            } else {
                std::smatch match;
                ASSERT_TRUE(std::regex_match(lines[i], match, std::regex(R"(\S+ ([a-z]+) (.*))")))
                    << lines[i];
                kind = match[1].str();
                text = match[2].str();
            }
            EXPECT_EQ(kind, expected[i].first) << lines[i];
            EXPECT_EQ(text.rfind(expected[i].second, 0), 0u) << lines[i];
        }
    }
    const HostRun quiet = Run({"--dir", "work-quiet"}, input);
    EXPECT_EQ(Lines(quiet.Out).size(), 6u) << quiet.Out;
    for (const std::string& line : Lines(quiet.Out)) {
        EXPECT_EQ(line.find(" note "), std::string::npos) << line;
        EXPECT_EQ(line.find(" step "), std::string::npos) << line;
    }
}

// show-config reads Brackenfold.xml as the module does: something that is not
// a regular file is named and not read, so a FIFO cannot block the host.
TEST_F(HostCliTest, ShowConfigReportsWhatIsNotARegularFileWithoutReadingIt) {
    struct Case {
        const char* what;
        int (*make)(const char* path);
    };
    const Case cases[] = {
        {"a FIFO", [](const char* path) { return mkfifo(path, 0600); }},
        {"a directory", [](const char* path) { return mkdir(path, 0700); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string work = root_ + "/work-" + std::to_string(&c - cases);
        ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
        ASSERT_EQ(c.make((work + "/Brackenfold.xml").c_str()), 0);
        const HostRun run = Run({"--echo", "--dir", work}, "show-config\nalarm 3 1\n");
        EXPECT_EQ(run.ExitCode, 3);
        EXPECT_EQ(run.Err,
                  std::string("brackenfold-host: stdin:1: show-config: Brackenfold.xml is ") +
                      c.what + ", not a regular file: not read\n");
        // The run went on to the next command; nothing was shown as the file.
        EXPECT_NE(run.Out.find(" step stdin:2: alarm 3 1"), std::string::npos) << run.Out;
        for (const std::string& line : Lines(run.Out)) {
            EXPECT_FALSE(std::regex_match(line, std::regex(R"(\S+ file .*)"))) << line;
        }
    }
}

}  // namespace
}  // namespace brackenfold_test
