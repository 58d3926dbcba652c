// The launcher that every test program runs under: a private $TMPDIR that is
// removed whatever the program left in it, the program's own status and
// death, every process that the program left running killed, named and
// counted as a failure, and the same cleanup when the launcher itself is
// killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "program_run.h"

namespace brackenfold_test {
namespace {

const char* const Launcher = BRACKENFOLD_TEST_LAUNCHER_PATH;

bool Exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// True while pid runs (a zombie has ended).
bool Runs(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Waits, generously, for what a process that the test cannot wait for does.
bool Eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// As ctest ends a test at its time-out: pid and every descendant that it finds
// through their parents, each stopped before its children are looked for,
// then all killed.
void KillTree(pid_t pid) {
    kill(pid, SIGSTOP);
    std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                       "/children");
    for (pid_t child; list >> child;) KillTree(child);
    kill(pid, SIGKILL);
}

class LauncherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = MakeFolder();
        ASSERT_FALSE(folder_.empty());
        parent_ = folder_ + "/parent";
        ASSERT_EQ(mkdir(parent_.c_str(), 0700), 0);
    }
    void TearDown() override { RemoveFolder(folder_); }

    // The launcher running `sh -c script` with $TMPDIR at parent_ and $OUT at
    // folder_.
    ProgramRun Launch(const std::string& script, const std::vector<std::string>& before = {}) {
        std::vector<std::string> args = before;
        for (const char* word : {"/bin/sh", "-c"}) args.push_back(word);
        args.push_back(script);
        return RunProgram(Launcher, args, folder_, {{"TMPDIR", parent_}, {"OUT", folder_}});
    }

    bool ParentIsEmpty() const {
        return RunProgram("/bin/sh", {"-c", "[ -z \"$(ls -A '" + parent_ + "')\" ]"}, folder_)
                   .ExitCode == 0;
    }

    std::string folder_, parent_;
};

TEST_F(LauncherTest, PrivateFolderIsGivenAndRemovedWithWhatTheProgramLeft) {
    const ProgramRun run = Launch(
        "echo \"$TMPDIR\"; stat -c %a \"$TMPDIR\"; mkdir \"$TMPDIR/locked\";"
        " touch \"$TMPDIR/locked/file\"; chmod 0 \"$TMPDIR/locked\"; exit 7");
    EXPECT_EQ(run.ExitCode, 7) << run.Err;
    EXPECT_EQ(run.Err, "");
    const std::string dir = FirstLine(run.Out);
    EXPECT_EQ(dir.rfind(parent_ + "/brackenfold-test-", 0), 0u) << dir;
    EXPECT_NE(run.Out.find("\n711\n"), std::string::npos) << run.Out;
    EXPECT_FALSE(Exists(dir));
    EXPECT_TRUE(ParentIsEmpty());
}

TEST_F(LauncherTest, ProgramsDeathIsTheLaunchersAndAMissingProgramFails) {
    const pid_t launcher = fork();
    if (launcher == 0) {
        setenv("TMPDIR", parent_.c_str(), 1);
        execl(Launcher, Launcher, "/bin/sh", "-c", "kill -SEGV $$", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(launcher, 0);
    int status = 0;
    ASSERT_EQ(waitpid(launcher, &status, 0), launcher);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    EXPECT_EQ(Launch("exit 0").ExitCode, 0);
    const ProgramRun missing =
        RunProgram(Launcher, {folder_ + "/no-such-program"}, folder_, {{"TMPDIR", parent_}});
    EXPECT_EQ(missing.ExitCode, 127);
    EXPECT_NE(missing.Err.find("cannot run"), std::string::npos) << missing.Err;
    EXPECT_TRUE(ParentIsEmpty());
}

// A process that outlives the program, in a session of its own or a child of
// a leftover, is killed and named, and a passing program then fails; a
// failing one keeps its own status.
TEST_F(LauncherTest, LeftoverProcessesAreKilledNamedAndFailTheTest) {
    // Waits until the pids in $OUT/pids have all become "sleep 100N": a
    // process caught in its exec has no command line yet.
    const std::string untilAllSleep =
        " until [ $(for p in $(cat \"$OUT/pids\"); do tr '\\0' ' ' </proc/$p/cmdline; done"
        " | grep -o 'sleep 100[0-9]' | wc -l) -eq $(wc -l <\"$OUT/pids\") ]; do :; done;";
    struct Case {
        std::string script;
        int status;
        std::vector<const char*> named;
    } cases[] = {
        {"setsid sleep 1001 & echo $! >\"$OUT/pids\";" + untilAllSleep + " exit 0",
         1,
         {"sleep 1001"}},
        {"sh -c 'sleep 1002 & echo $! >>\"$OUT/pids\"; exec sleep 1003' & echo $! >>\"$OUT/pids\";"
         " while [ $(wc -l <\"$OUT/pids\") -lt 2 ]; do :; done;" +
             untilAllSleep + " exit 3",
         3,
         {"sleep 1002", "sleep 1003"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        unlink((folder_ + "/pids").c_str());
        const ProgramRun run = Launch(c.script);
        EXPECT_EQ(run.ExitCode, c.status);
        EXPECT_NE(run.Err.find("test-launcher: the test left processes running:"),
                  std::string::npos)
            << run.Err;
        for (const char* name : c.named) {
            EXPECT_NE(run.Err.find(name), std::string::npos) << run.Err;
        }
        std::ifstream pids(folder_ + "/pids");
        int count = 0;
        for (std::string pid; pids >> pid; ++count) EXPECT_FALSE(Runs(pid)) << pid;
        EXPECT_GT(count, 0);
        EXPECT_TRUE(ParentIsEmpty());
    }
}

// ctest's time-out kills the launcher and all that descends from it: the
// watchdog, which does not, then removes the folder.
TEST_F(LauncherTest, KilledLauncherStillEndsTheProgramAndRemovesTheFolder) {
    const std::string ready = folder_ + "/ready";
    const pid_t launcher = fork();
    if (launcher == 0) {
        setenv("TMPDIR", parent_.c_str(), 1);
        const std::string script = "sleep 1005 & echo \"$$ $TMPDIR\" >'" + ready + ".new'; mv '" +
                                   ready + ".new' '" + ready + "'; exec sleep 1004";
        execl(Launcher, Launcher, "/bin/sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(launcher, 0);
    ASSERT_TRUE(Eventually([&] { return Exists(ready); }));
    std::ifstream in(ready);
    std::string pid, dir;
    in >> pid >> dir;
    ASSERT_TRUE(Exists(dir));
    ASSERT_TRUE(Runs(pid));
    KillTree(launcher);
    int status = 0;
    ASSERT_EQ(waitpid(launcher, &status, 0), launcher);
    EXPECT_TRUE(Eventually([&] { return !Exists(dir); })) << dir;
    EXPECT_TRUE(Eventually([&] { return !Runs(pid); })) << pid;
}

// --emulator PATH: PATH runs the program and is named to it.
TEST_F(LauncherTest, EmulatorRunsTheProgramAndIsHandedToIt) {
    const std::string emulator = folder_ + "/emulator";
    WriteWhole(emulator, "#!/bin/sh\necho \"emulated by $BRACKENFOLD_EMULATOR: $*\"\n");
    ASSERT_EQ(chmod(emulator.c_str(), 0700), 0);
    const ProgramRun run = RunProgram(Launcher, {"--emulator", emulator, "/bin/true", "a", "b c"},
                                      folder_, {{"TMPDIR", parent_}});
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(run.Out, "emulated by " + emulator + ": /bin/true a b c\n");
}

}  // namespace
}  // namespace brackenfold_test
