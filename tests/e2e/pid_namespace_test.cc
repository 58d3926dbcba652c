// Two hosts share one working directory from different pid namespaces, as
// containers do: the pid in a temporary file's name means nothing to the
// other, so the Opens of one must never take the other's saves in flight for
// leftovers. The saving host runs in a pid namespace of its own, with a pid
// that no process has in this one.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "module_fixture.h"

namespace brackenfold_test {
namespace {

constexpr int Saves = 150;

std::atomic<int> SaveErrors{0};
int32_t CountSaveErrors(HostMessage* message, HostReply*) {
    if (message->Kind == 64 &&
        std::string(message->Text, message->TextLength).find("config save error") !=
            std::string::npos) {
        ++SaveErrors;
    }
    return 0;
}

// A pid that no process has here, for the saver to take in its namespace.
pid_t UnusedPid() {
    long max = 32768;
    std::ifstream("/proc/sys/kernel/pid_max") >> max;
    for (pid_t pid = static_cast<pid_t>(max) - 1000; pid > 1000; --pid) {
        if (kill(pid, 0) != 0 && errno == ESRCH) return pid;
    }
    return 0;
}

// In the new namespace's first process: takes pid - 1 as the last pid
// handed out, so that the saver it forks gets pid; the saver opens the
// module and makes Saves updates, each saved, and exits with the number of
// saves that failed. Writes 'o' to ready once it has opened.
[[noreturn]] void RunNamespace(pid_t pid, int ready) {
    {
        std::ofstream last("/proc/sys/kernel/ns_last_pid");
        last << pid - 1;
    }
    const pid_t saver = fork();
    if (saver < 0) _exit(100);
    if (saver == 0) {
        if (getpid() != pid) _exit(101);
        std::unique_ptr<LoadedModule> module = OpenModuleInChild(&CountSaveErrors);
        if (write(ready, "o", 1) != 1) _exit(103);
        for (int i = 0; i < Saves; ++i) {
            UpdateModule(*module,
                         "<Kelm Delta=\"1\"><SoftTriggers ID=\"2097152\"><Input Number=\"" +
                             std::to_string(i % 2) + "\" Name=\"Saver " + std::to_string(i) +
                             "\" /></SoftTriggers></Kelm>");
        }
        _exit(SaveErrors.load());
    }
    int status = 0;
    if (waitpid(saver, &status, 0) != saver || !WIFEXITED(status)) _exit(104);
    _exit(WEXITSTATUS(status));
}

using PidNamespaceTest = ModuleTest;

TEST_F(PidNamespaceTest, OpensInOneNamespaceLeaveTheSavesOfAnotherAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "a pid namespace of its own needs root";
    const pid_t pid = UnusedPid();
    ASSERT_NE(pid, 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    fflush(nullptr);
    const pid_t outer = fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        close(ready[0]);
        if (unshare(CLONE_NEWPID) != 0) _exit(110);
        const pid_t first = fork();
        if (first < 0) _exit(111);
        if (first == 0) RunNamespace(pid, ready[1]);
        int status = 0;
        if (waitpid(first, &status, 0) != first || !WIFEXITED(status)) _exit(112);
        _exit(WEXITSTATUS(status));
    }
    close(ready[1]);
    char byte = 0;
    const ssize_t got = read(ready[0], &byte, 1);
    close(ready[0]);
    int status = 0;
    if (got != 1) {
        ASSERT_EQ(waitpid(outer, &status, 0), outer);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 110) {
            GTEST_SKIP() << "this machine gives no pid namespace";
        }
        FAIL() << "the saver did not open, status " << status;
    }
    // This host opens again and again while the other saves: every Open
    // looks for leftovers beside the shared file.
    CallLoad();
    int opens = 0;
    while (waitpid(outer, &status, WNOHANG) == 0) {
        CallOpen();
        ++opens;
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_LT(WEXITSTATUS(status), 100) << "the saver could not run, status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "saves of the other namespace failed";
    EXPECT_TRUE(FilesStartingWith("Brackenfold.xml.tmp-").empty());
    std::printf("pid namespace: %d saves as pid %d there, %d Opens here, %d saves failed\n", Saves,
                static_cast<int>(pid), opens, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

}  // namespace
}  // namespace brackenfold_test
