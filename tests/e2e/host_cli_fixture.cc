/*
 * Starts a host program as a child process, gives it input, waits for it under a deadline and
 * takes its output apart for the tests. SpawnHost does the fork and exec for both ways of running:
 * Run goes from start to end with plain files as the three standard streams, while StartPiped
 * returns at once and leaves the test to talk through Send and ReadLines. The pids of piped hosts
 * are kept in started_, so that TearDown can end those still running before it removes root_, the
 * folder that both ways run in.
 */
#include "host_cli_fixture.h"

#include <ctype.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "module_fixture.h"
#include "tests/emulator.h"
#include "tests/temporary_folder.h"

namespace brackenfold_test {

const char* const UpdateGate =
    "<Kelm Delta=\"1\"><SoftTriggers ID=\"2097152\"><Input Number=\"3\" Name=\"Gate\" />"
    "</SoftTriggers></Kelm>";

// A last line without a newline still counts: "a\nb" gives two lines, "a\n" gives one and empty
// text gives none.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

int WaitForChildStatus(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + ChildDeadline;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0 || std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // The blocking wait after the kill reaps the child, so that no zombie is left.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

int WaitForChild(pid_t pid) {
    const int status = WaitForChildStatus(pid);
    // This test must come first: the wait macros would read -1 as signal 127 and the result would
    // be 255.
    if (status == -1) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string DescribeStatus(int status) {
    if (status == -1) return "hung";
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    return "signal " + std::to_string(WTERMSIG(status));
}

// The child reports its own failures through its exit status: 126 when the folder or the
// descriptors could not be set up, 127 when the exec failed. It leaves with _exit, so stdio
// buffers copied from the test process are not flushed a second time.
pid_t SpawnHost(const std::vector<std::string>& args, const std::string& cwd, int in, int out,
                int err, const std::vector<int>& ignored, const std::string& program) {
    std::vector<std::string> all = brackenfold_tests::ProgramWords(program);
    all.insert(all.end(), args.begin(), args.end());
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (std::string& arg : all) argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        // dup2 clears close-on-exec on the new descriptor, so pipe ends made with O_CLOEXEC
        // survive the exec as 0, 1 and 2 only.
        if (chdir(cwd.c_str()) != 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
            _exit(126);
        }
        // An ignored signal stays ignored across exec, whereas a handler would be reset.
        for (int number : ignored) signal(number, SIG_IGN);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

std::string ReadLines(int fd, size_t count) {
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + ChildDeadline;
    while (Lines(output).size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd watched = {fd, POLLIN, 0};
        // The short timeout brings the loop back to its deadline check while the child prints
        // nothing.
        if (poll(&watched, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        output.append(buffer, static_cast<size_t>(got));
    }
    return output;
}

// Members go into the maps as they are read and the maps are not cleared first, so a false result
// can leave some behind. A repeated key keeps its last value. An empty object is refused, because
// a key must follow the brace.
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
            // strchr also matches the terminating zero, hence the extra test for '\0' below. The
            // position found picks the character from the second table: 'n' is at index 5 in both,
            // which gives a newline.
            const char* simple = strchr("\"\\/bfnrt", text[i]);
            if (simple != nullptr && text[i] != '\0') {
                *out += "\"\\/\b\f\n\r\t"[simple - "\"\\/bfnrt"];
            } else if (text[i] == 'u' && i + 4 < text.size()) {
                // Codes below 0x800 become one or two UTF-8 bytes: 00e9 gives 0xC3 0xA9.
                const unsigned long code = strtoul(text.substr(i + 1, 4).c_str(), nullptr, 16);
                if (code < 0x80) {
                    *out += static_cast<char>(code);
                } else if (code < 0x800) {
                    *out += static_cast<char>(0xC0 | (code >> 6));
                    *out += static_cast<char>(0x80 | (code & 0x3F));
                } else {
                    return false;  // not needed here
                }
                // Stops on the last digit; the loop's own ++i steps past it.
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
            // Reads whole numbers only: for 1.5 it stops at the point, which the check for a comma
            // or closing brace then refuses.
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

void HostCliTest::SetUp() {
    root_ = brackenfold_tests::MakeTemporaryFolder("brackenfold-host-cli");
    ASSERT_FALSE(root_.empty());
}

void HostCliTest::TearDown() {
    // A test that failed before it waited for its piped host leaves it
    // running: it is ended here. waitpid answers 0 only for a child of this
    // process that still runs, so no other process that took a reaped pid is
    // hit.
    for (pid_t pid : started_) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            // Waiting here makes sure the host has ended before its folder is removed.
            waitpid(pid, &status, 0);
        }
    }
    const std::string command = "rm -rf '" + root_ + "'";
    EXPECT_EQ(system(command.c_str()), 0);
}

// With files instead of pipes, the host can print any amount without blocking on a reader.
// ExitCode stays -1 when the fork fails, and is also -1 when the host hangs.
HostRun HostCliTest::Run(const std::vector<std::string>& args, const std::string& input) {
    WriteFile(root_ + "/stdin", input);
    const int in = open((root_ + "/stdin").c_str(), O_RDONLY);
    const int out = open((root_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open((root_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    HostRun run;
    const pid_t pid = SpawnHost(args, root_, in, out, err, {}, program_);
    close(in);
    close(out);
    close(err);
    if (pid < 0) return run;
    run.ExitCode = WaitForChild(pid);
    run.Out = ReadFile(root_ + "/stdout");
    run.Err = ReadFile(root_ + "/stderr");
    return run;
}

PipedHost HostCliTest::StartPiped(const std::vector<std::string>& args,
                                  const std::vector<int>& ignored) {
    PipedHost host;
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return host;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return host;
    }
    const int err = open((root_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    host.Pid = SpawnHost(args, root_, in[0], out[1], err, ignored, program_);
    // A failed fork gives -1, which must stay out of the list: kill would take it as every process
    // it may signal.
    if (host.Pid > 0) started_.push_back(host.Pid);
    // The host's ends must be closed here, or reading Out would never reach end of file after the
    // host has gone.
    close(in[0]);
    close(out[1]);
    close(err);
    host.In = in[1];
    host.Out = out[0];
    return host;
}

void HostCliTest::ClosePipes(PipedHost* host) {
    for (int* fd : {&host->In, &host->Out}) {
        // Closing In is what gives the host end of file on its input. The -1 set afterwards makes
        // a second call harmless.
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

bool HostCliTest::Send(const PipedHost& host, const std::string& text) {
    return write(host.In, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::string HostCliTest::Stderr() const { return ReadFile(root_ + "/stderr"); }

}  // namespace brackenfold_test
