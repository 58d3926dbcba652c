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
// the configuration file again, which the test removed) and the status is 0.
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
    EXPECT_EQ(WaitForChild(pid), 0) << ReadFile(root_ + "/stderr");
    close(in[1]);
    close(out[0]);
    EXPECT_NE(ReadFile(file).find("Name=\"Gate\""), std::string::npos);
}

}  // namespace
