// Runs the built brackenfold-host as a child process, as a user would: the
// fixture, the child's start and end, and reading what it prints.
#ifndef BRACKENFOLD_TESTS_E2E_HOST_CLI_FIXTURE_H
#define BRACKENFOLD_TESTS_E2E_HOST_CLI_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace brackenfold_test {

// Generous: only guards against a hung child, sanitizer builds included.
constexpr auto ChildDeadline = std::chrono::seconds(60);

// An update that configures soft trigger 3 "Gate".
extern const char* const UpdateGate;

std::vector<std::string> Lines(const std::string& text);

// Waits for the child and returns its wait status; -1 (after killing it)
// when it outlives ChildDeadline.
int WaitForChildStatus(pid_t pid);
// As WaitForChildStatus, but the exit status, or 128 + signal when a signal
// ended it, as a shell reports it.
int WaitForChild(pid_t pid);
// "exit N", "signal N" or "hung", for failure messages.
std::string DescribeStatus(int status);

// Starts the host with args in cwd with the given descriptors as stdin,
// stdout and stderr; the signals in ignored are set to SIG_IGN before exec,
// as a shell does for a job started with &. program is the file run and its
// argv[0].
pid_t SpawnHost(const std::vector<std::string>& args, const std::string& cwd, int in, int out,
                int err, const std::vector<int>& ignored = {},
                const std::string& program = BRACKENFOLD_HOST_PATH);

// Reads fd until it holds at least count lines, or it ends, or the child's
// deadline passes.
std::string ReadLines(int fd, size_t count);

// A flat JSON object of strings and integers; false on anything else.
bool ParseFlatJsonObject(const std::string& text, std::map<std::string, std::string>* strings,
                         std::map<std::string, long long>* numbers);

struct HostRun {
    int ExitCode = -1;
    std::string Out;
    std::string Err;
};

// A host started with pipes: the test writes commands to In and reads the
// host's records from Out (both ends O_CLOEXEC, so the host holds no copy);
// standard error goes to the file <root>/stderr.
struct PipedHost {
    pid_t Pid = -1;
    int In = -1;
    int Out = -1;
};

class HostCliTest : public ::testing::Test {
  protected:
    // A fresh folder of its own in root_, removed at the end.
    void SetUp() override;
    void TearDown() override;

    // Runs the host in root_ with input as its standard input.
    HostRun Run(const std::vector<std::string>& args, const std::string& input);
    // Starts the host in root_; Pid is -1 when it could not be started.
    PipedHost StartPiped(const std::vector<std::string>& args,
                         const std::vector<int>& ignored = {});
    // Closes the test's ends of the pipes.
    static void ClosePipes(PipedHost* host);
    // Writes text to the host's standard input; false when it cannot.
    static bool Send(const PipedHost& host, const std::string& text);
    std::string Stderr() const;

    std::string root_;
    // Every host that StartPiped started; TearDown ends those still running.
    std::vector<pid_t> started_;
    // What Run and StartPiped start: the built host, or a link to it.
    std::string program_ = BRACKENFOLD_HOST_PATH;
};

}  // namespace brackenfold_test

#endif
