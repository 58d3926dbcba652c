// brackenfold-host and SIGINT/SIGTERM: a stop closes and unloads the module,
// then the host dies by the signal, as a shell loop expects; a second signal
// ends it at once; a signal inherited as ignored stays ignored.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host_cli_fixture.h"
#include "module_fixture.h"

namespace brackenfold_test {
namespace {

class HostSignalTest : public HostCliTest {};

bool DiedBy(int status, int number) {
    return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == number;
}

const char* StopReport(int number) {
    return number == SIGINT
               ? "brackenfold-host: interrupted by SIGINT; the module is closed and unloaded\n"
               : "brackenfold-host: stopped by SIGTERM; the module is closed and unloaded\n";
}

// A stop signal while the host waits for input: Close runs (it saves the
// configuration file again, which the test removed), then the host dies by
// the signal, so a shell sees 130 or 143 and a loop around it stops.
TEST_F(HostSignalTest, StopSignalClosesTheModuleThenTheHostDiesByIt) {
    for (int number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(number));
        PipedHost host = StartPiped({"--dir", "work"});
        ASSERT_GT(host.Pid, 0);
        ASSERT_TRUE(Send(host, std::string("update-inline ") + UpdateGate + "\n"));
        // The announcement, the report at Open, then the report of the update.
        const std::string output = ReadLines(host.Out, 3);
        ASSERT_EQ(Lines(output).size(), 3u) << output;
        const std::string file = root_ + "/work/Brackenfold.xml";
        ASSERT_EQ(unlink(file.c_str()), 0);

        ASSERT_EQ(kill(host.Pid, number), 0);
        const int status = WaitForChildStatus(host.Pid);
        ClosePipes(&host);
        EXPECT_TRUE(DiedBy(status, number)) << DescribeStatus(status) << "\n" << Stderr();
        EXPECT_NE(ReadFile(file).find("Name=\"Gate\""), std::string::npos);
        EXPECT_EQ(Stderr(), std::string(StopReport(number)) +
                                "brackenfold-host: not run: whatever stdin still held\n");
    }
}

// SIGINT in the middle of a scenario: the module is closed, the host dies
// by SIGINT, and standard error names the cut-short sleep and every command
// that did not run.
TEST_F(HostSignalTest, InterruptNamesTheCommandsThatDidNotRun) {
    WriteFile(root_ + "/run.scenario", std::string("update-inline ") + UpdateGate +
                                           "\nsleep 600000\n# a comment\nalarm 3 1\n\nquit\n");
    PipedHost host = StartPiped({"--echo", "--dir", "work", "run.scenario"});
    ASSERT_GT(host.Pid, 0);
    // Announcement, report, step, report of the update, then the sleep's step.
    const std::string output = ReadLines(host.Out, 5);
    ASSERT_EQ(Lines(output).size(), 5u) << output;
    EXPECT_NE(Lines(output)[4].find(" step run.scenario:2: sleep 600000"), std::string::npos)
        << output;
    ASSERT_EQ(unlink((root_ + "/work/Brackenfold.xml").c_str()), 0);

    ASSERT_EQ(kill(host.Pid, SIGINT), 0);
    const int status = WaitForChildStatus(host.Pid);
    ClosePipes(&host);
    EXPECT_TRUE(DiedBy(status, SIGINT)) << DescribeStatus(status);
    EXPECT_TRUE(FileExists(root_ + "/work/Brackenfold.xml"));
    const std::string stderrText = Stderr();
    // The signal may come just before the sleep starts; then it did not run.
    const std::string cut = "brackenfold-host: cut short: run.scenario:2: sleep 600000\n";
    const std::string notRun = "brackenfold-host: not run: run.scenario:2: sleep 600000\n";
    const std::string tail =
        "brackenfold-host: not run: run.scenario:4: alarm 3 1\n"
        "brackenfold-host: not run: run.scenario:6: quit\n";
    EXPECT_TRUE(stderrText == StopReport(SIGINT) + cut + tail ||
                stderrText == StopReport(SIGINT) + notRun + tail)
        << stderrText;
}

// While the command thread is stuck (update reads a FIFO that stays silent),
// the first signal only requests the stop; the second ends the host at once,
// by that signal, without closing the module.
TEST_F(HostSignalTest, SecondSignalEndsTheHostAtOnceByThatSignal) {
    const std::string fifo = root_ + "/silent.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    PipedHost host = StartPiped({"--dir", "work"});
    ASSERT_GT(host.Pid, 0);
    ASSERT_TRUE(Send(host, "update silent.fifo\n"));
    // Returns once the host has opened the FIFO to read it.
    const int writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(unlink((root_ + "/work/Brackenfold.xml").c_str()), 0);

    // Both may be pending at once; sigwait then takes SIGINT first, so
    // SIGTERM is the second either way.
    ASSERT_EQ(kill(host.Pid, SIGINT), 0);
    ASSERT_EQ(kill(host.Pid, SIGTERM), 0);
    const int status = WaitForChildStatus(host.Pid);
    close(writer);
    ClosePipes(&host);
    EXPECT_TRUE(DiedBy(status, SIGTERM)) << DescribeStatus(status) << "\n" << Stderr();
    EXPECT_EQ(Stderr(), "brackenfold-host: second signal, exiting at once\n");
    EXPECT_FALSE(FileExists(root_ + "/work/Brackenfold.xml"));
}

// A signal that the host inherited as ignored (a job started with & in a
// script) stays ignored; the other one still stops it, and with both
// ignored it runs to the end of its input.
TEST_F(HostSignalTest, SignalsInheritedAsIgnoredStayIgnored) {
    struct Case {
        std::vector<int> ignored;
        int stopWith;  // 0: end of input
    };
    const Case cases[] = {
        {{SIGINT}, SIGTERM},
        {{SIGTERM}, SIGINT},
        {{SIGINT, SIGTERM}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stopWith == 0 ? "both ignored" : strsignal(c.stopWith));
        PipedHost host = StartPiped({"--dir", "work"}, c.ignored);
        ASSERT_GT(host.Pid, 0);
        // The announcement and the report at Open: the signals are set up.
        ASSERT_EQ(Lines(ReadLines(host.Out, 2)).size(), 2u);
        for (int number : c.ignored) ASSERT_EQ(kill(host.Pid, number), 0);
        // Still at work after them: an update is answered with its report.
        ASSERT_TRUE(Send(host, std::string("update-inline ") + UpdateGate + "\n"));
        ASSERT_EQ(Lines(ReadLines(host.Out, 1)).size(), 1u);
        const std::string file = root_ + "/work/Brackenfold.xml";
        ASSERT_EQ(unlink(file.c_str()), 0);

        if (c.stopWith != 0) {
            ASSERT_EQ(kill(host.Pid, c.stopWith), 0);
        } else {
            close(host.In);
            host.In = -1;
        }
        const int status = WaitForChildStatus(host.Pid);
        ClosePipes(&host);
        if (c.stopWith != 0) {
            EXPECT_TRUE(DiedBy(status, c.stopWith)) << DescribeStatus(status);
            EXPECT_EQ(Stderr().rfind(StopReport(c.stopWith), 0), 0u) << Stderr();
        } else {
            EXPECT_EQ(status, 0) << DescribeStatus(status) << "\n" << Stderr();
            EXPECT_EQ(Stderr(), "");
        }
        EXPECT_NE(ReadFile(file).find("Name=\"Gate\""), std::string::npos);
    }
}

}  // namespace
}  // namespace brackenfold_test
