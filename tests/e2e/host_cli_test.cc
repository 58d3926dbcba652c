// Runs the built brackenfold-host as a child process, as a user would.
#include <ctype.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "module_fixture.h"

namespace {

// Generous: only guards against a hung child, sanitizer builds included.
constexpr auto ChildDeadline = std::chrono::seconds(60);

using brackenfold_test::ReadFile;
using brackenfold_test::WriteFile;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Waits for the child; -1 (after killing it) when it outlives the deadline,
// otherwise its exit status, or 128 + signal when a signal ended it.
int WaitForChild(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + ChildDeadline;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 || std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Starts the host in cwd with the given descriptors as stdin, stdout, stderr.
pid_t SpawnHost(const std::vector<std::string>& args, const std::string& cwd, int in, int out,
                int err) {
    std::vector<std::string> all = {BRACKENFOLD_HOST_PATH};
    all.insert(all.end(), args.begin(), args.end());
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (std::string& arg : all) argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        if (chdir(cwd.c_str()) != 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
            _exit(126);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

struct HostRun {
    int ExitCode = -1;
    std::string Out;
    std::string Err;
};

// A flat JSON object of strings and integers; false on anything else.
bool ParseFlatJsonObject(const std::string& text, std::map<std::string, std::string>* strings,
                         std::map<std::string, long long>* numbers) {
    size_t i = 0;
    auto skip = [&] {
        while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
    };
    auto parseString = [&](std::string* out) {
        if (i >= text.size() || text[i] != '"') return false;
        for (++i; i < text.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c == '"') return ++i, true;
            if (c < 0x20) return false;
            if (c != '\\') {
                *out += static_cast<char>(c);
                continue;
            }
            if (++i >= text.size()) return false;
            const char* simple = strchr("\"\\/bfnrt", text[i]);
            if (simple != nullptr && text[i] != '\0') {
                *out += "\"\\/\b\f\n\r\t"[simple - "\"\\/bfnrt"];
            } else if (text[i] == 'u' && i + 4 < text.size()) {
                const unsigned long code = strtoul(text.substr(i + 1, 4).c_str(), nullptr, 16);
                if (code < 0x80) {
                    *out += static_cast<char>(code);
                } else if (code < 0x800) {
                    *out += static_cast<char>(0xC0 | (code >> 6));
                    *out += static_cast<char>(0x80 | (code & 0x3F));
                } else {
                    return false;  // not needed here
                }
                i += 4;
            } else {
                return false;
            }
        }
        return false;
    };
    skip();
    if (i >= text.size() || text[i++] != '{') return false;
    for (;;) {
        skip();
        std::string key;
        if (!parseString(&key)) return false;
        skip();
        if (i >= text.size() || text[i++] != ':') return false;
        skip();
        if (i < text.size() && text[i] == '"') {
            std::string value;
            if (!parseString(&value)) return false;
            (*strings)[key] = value;
        } else {
            char* end = nullptr;
            const long long value = strtoll(text.c_str() + i, &end, 10);
            if (end == text.c_str() + i) return false;
            (*numbers)[key] = value;
            i = static_cast<size_t>(end - text.c_str());
        }
        skip();
        if (i < text.size() && text[i] == ',') {
            ++i;
            continue;
        }
        if (i >= text.size() || text[i++] != '}') return false;
        skip();
        return i == text.size();
    }
}

class HostCliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/brackenfold-host-cli-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        const std::string command = "rm -rf '" + root_ + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }

    // Runs the host in root_ with input as its standard input.
    HostRun Run(const std::vector<std::string>& args, const std::string& input) {
        WriteFile(root_ + "/stdin", input);
        const int in = open((root_ + "/stdin").c_str(), O_RDONLY);
        const int out = open((root_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open((root_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        HostRun run;
        const pid_t pid = SpawnHost(args, root_, in, out, err);
        close(in);
        close(out);
        close(err);
        if (pid < 0) return run;
        run.ExitCode = WaitForChild(pid);
        run.Out = ReadFile(root_ + "/stdout");
        run.Err = ReadFile(root_ + "/stderr");
        return run;
    }

    std::string root_;
};

const char* const UpdateGate =
    "<Kelm Delta=\"1\"><SoftTriggers ID=\"2097152\"><Input Number=\"3\" Name=\"Gate\" />"
    "</SoftTriggers></Kelm>";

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

// Ctrl-C while the host waits for input ends it cleanly: Close runs (it saves
// the configuration file again, which the test removed) and the status is
// 130, as for any program that SIGINT stopped.
TEST_F(HostCliTest, InterruptWhileWaitingForInputClosesTheModule) {
    int in[2];
    int out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    const int err = open((root_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t pid = SpawnHost({"--dir", "work"}, root_, in[0], out[1], err);
    close(in[0]);
    close(out[1]);
    close(err);
    ASSERT_GT(pid, 0);

    const std::string command = std::string("update-inline ") + UpdateGate + "\n";
    ASSERT_EQ(write(in[1], command.data(), command.size()), static_cast<ssize_t>(command.size()));
    // Read until the third message, the report of the update, has arrived.
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + ChildDeadline;
    while (Lines(output).size() < 3 && std::chrono::steady_clock::now() < deadline) {
        pollfd watched = {out[0], POLLIN, 0};
        if (poll(&watched, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got <= 0) break;
        output.append(buffer, static_cast<size_t>(got));
    }
    ASSERT_EQ(Lines(output).size(), 3u) << output;
    const std::string file = root_ + "/work/Brackenfold.xml";
    ASSERT_EQ(unlink(file.c_str()), 0);

    ASSERT_EQ(kill(pid, SIGINT), 0);
    EXPECT_EQ(WaitForChild(pid), 130) << ReadFile(root_ + "/stderr");
    close(in[1]);
    close(out[0]);
    EXPECT_NE(ReadFile(file).find("Name=\"Gate\""), std::string::npos);
    EXPECT_EQ(ReadFile(root_ + "/stderr"),
              "brackenfold-host: interrupted by SIGINT; the module is closed and unloaded\n"
              "brackenfold-host: not run: whatever stdin still held\n");
}

// Reads fd until it holds at least count lines or the child's deadline passes.
// The pipes of these tests are made with O_CLOEXEC, so that the host holds
// no copy of the test's ends.
std::string ReadLines(int fd, size_t count) {
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + ChildDeadline;
    while (Lines(output).size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd watched = {fd, POLLIN, 0};
        if (poll(&watched, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        output.append(buffer, static_cast<size_t>(got));
    }
    return output;
}

// SIGINT in the middle of a scenario: the module is closed, the status is
// 130, and standard error names the cut-short sleep and every command that
// did not run.
TEST_F(HostCliTest, InterruptNamesTheCommandsThatDidNotRun) {
    WriteFile(root_ + "/run.scenario", std::string("update-inline ") + UpdateGate +
                                           "\nsleep 600000\n# a comment\nalarm 3 1\n\nquit\n");
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const int in = open("/dev/null", O_RDONLY);
    const int err = open((root_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t pid =
        SpawnHost({"--echo", "--dir", "work", "run.scenario"}, root_, in, out[1], err);
    close(in);
    close(out[1]);
    close(err);
    ASSERT_GT(pid, 0);
    // Announcement, report, step, report of the update, then the sleep's step.
    const std::string output = ReadLines(out[0], 5);
    ASSERT_EQ(Lines(output).size(), 5u) << output;
    EXPECT_NE(Lines(output)[4].find(" step run.scenario:2: sleep 600000"), std::string::npos)
        << output;
    ASSERT_EQ(unlink((root_ + "/work/Brackenfold.xml").c_str()), 0);

    ASSERT_EQ(kill(pid, SIGINT), 0);
    EXPECT_EQ(WaitForChild(pid), 130);
    close(out[0]);
    EXPECT_TRUE(brackenfold_test::FileExists(root_ + "/work/Brackenfold.xml"));
    const std::string stderrText = ReadFile(root_ + "/stderr");
    // The signal may come just before the sleep starts; then it did not run.
    const std::string cut = "brackenfold-host: cut short: run.scenario:2: sleep 600000\n";
    const std::string notRun = "brackenfold-host: not run: run.scenario:2: sleep 600000\n";
    const std::string head =
        "brackenfold-host: interrupted by SIGINT; the module is closed and unloaded\n";
    const std::string tail =
        "brackenfold-host: not run: run.scenario:4: alarm 3 1\n"
        "brackenfold-host: not run: run.scenario:6: quit\n";
    EXPECT_TRUE(stderrText == head + cut + tail || stderrText == head + notRun + tail)
        << stderrText;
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

}  // namespace
