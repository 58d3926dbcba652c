// The configuration file survives the host dying at any moment: a child
// process loads the module and keeps switching it between complete
// configurations of different sizes until it is killed with SIGKILL. Saves
// that rename a new file leave the old or the new file at once; saves in
// place (a second hard link, an owner that cannot be kept) leave it so once
// the next Open has completed them from their journal; and a save in place
// without a journal (a directory that refuses new files) never leaves a
// mixture that loads.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tinyxml.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>

#include "configuration_model.h"
#include "module_fixture.h"

namespace brackenfold_test {
namespace {

constexpr int Kills = 60;
constexpr int InPlaceKills = 40;
constexpr uid_t Nobody = 65534;
constexpr int MaxDelayMicroseconds = 30000;
// Only guards against a child that hangs before it reports its progress.
constexpr auto ProgressDeadline = std::chrono::seconds(60);
// Every configuration uses numbers below this; each update deletes them all
// first, so that it leaves exactly its own configuration in the tables.
constexpr int NumberRange = 64;

// Reads the child's progress bytes ('o' after Open, 'u' after each update)
// from fd until from arrives, counting updates; fails, with the child killed,
// when it ends first or reports nothing within ProgressDeadline.
::testing::AssertionResult AwaitProgress(int fd, pid_t child, char from, int* updatesApplied) {
    const char* what = from == 'u' ? "an update" : "Open";
    const auto deadline = std::chrono::steady_clock::now() + ProgressDeadline;
    char byte = 0;
    for (;;) {
        const ssize_t got = read(fd, &byte, 1);
        if (got == 1 && byte == 'u') ++*updatesApplied;
        if (got == 1 && byte == from) return ::testing::AssertionSuccess();
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            return ::testing::AssertionFailure()
                   << "child ended before " << what << ", status " << status;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return ::testing::AssertionFailure() << "child reported no " << what;
        }
        usleep(200);
    }
}

struct Configuration {
    std::string Label;
    Tables Contents;
};

std::vector<Configuration> Configurations() {
    Configuration small{"small", {{{1, "Door"}, {2, "Yard"}}, {{5, {"Night", 79200, 21599, 62}}}}};
    Configuration large{"large", {}};
    for (uint32_t n = 0; n < 40; ++n) {
        large.Contents.Soft[n] = "Soft trigger number " + std::to_string(n) + std::string(40, 'x');
    }
    for (int32_t n = 10; n < 35; ++n) {
        large.Contents.Time[static_cast<uint32_t>(n)] = {"Window " + std::to_string(n), n * 100,
                                                         n * 2000, n % 128};
    }
    Configuration timeOnly{"time only", {{}, {{3, {"A", 0, 1, 1}}, {60, {"B", 2, 3, 4}}}}};
    return {small, large, timeOnly};
}

// An update that replaces whatever is configured with c.
std::string ReplacingUpdate(const Configuration& c) {
    std::string deletions;
    for (int n = 0; n < NumberRange; ++n) {
        deletions += "<Input Number=\"" + std::to_string(n) + "\" Delete=\"1\" />";
    }
    const std::string id = " ID=\"" + std::to_string(ModuleId) + "\">";
    std::string text = "<Kelm Delta=\"1\"><SoftTriggers" + id + deletions;
    for (const auto& [number, name] : c.Contents.Soft) {
        text += "<Input Number=\"" + std::to_string(number) + "\" Name=\"" + name + "\" />";
    }
    text += "</SoftTriggers><TimeTriggers" + id + deletions;
    for (const auto& [number, t] : c.Contents.Time) {
        text += "<Input Number=\"" + std::to_string(number) + "\" Name=\"" + t.Name +
                "\" Start=\"" + std::to_string(t.Start) + "\" End=\"" + std::to_string(t.End) +
                "\" Days=\"" + std::to_string(t.Days) + "\" />";
    }
    return text + "</TimeTriggers></Kelm>";
}

int32_t Discard(HostMessage*, HostReply*) { return 0; }

// Where the log records of an Open go: one byte each, 'j' for a save that was
// completed from its journal, 'u' for a file that does not load, 'l' else.
int LogPipe = -1;
int32_t SignalLogs(HostMessage* message, HostReply*) {
    if (message->Kind != 64) return 0;
    const std::string text(message->Text, message->TextLength);
    const char byte = text.find("completed from its journal") != std::string::npos ? 'j'
                      : text.find("does not load") != std::string::npos            ? 'u'
                                                                                   : 'l';
    if (write(LogPipe, &byte, 1) != 1) _exit(6);
    return 0;
}

// In a child: runs on as "nobody", or ends.
void BecomeNobody() {
    if (setgroups(0, nullptr) != 0 || setresgid(Nobody, Nobody, Nobody) != 0 ||
        setresuid(Nobody, Nobody, Nobody) != 0) {
        _exit(7);
    }
}

// A host that loads and opens the module, as the one that follows a crash,
// and closes it again. Returns the bytes of its log pipe.
std::string OpenOnceAfterwards(bool asNobody) {
    int logs[2];
    if (pipe(logs) != 0) return "pipe failed";
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(logs[0]);
        if (asNobody) BecomeNobody();
        LogPipe = logs[1];
        std::unique_ptr<LoadedModule> module = OpenModuleInChild(&SignalLogs);
        CloseReply close;
        module->Close(nullptr, &close);
        _exit(0);
    }
    close(logs[1]);
    std::string bytes;
    for (char byte; read(logs[0], &byte, 1) == 1;) bytes += byte;
    close(logs[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        bytes += "child status " + std::to_string(status);
    }
    return bytes;
}

// The child: a host that loads, opens and then applies updates until killed.
// Writes one byte to progress after Open and one after every update.
[[noreturn]] void RunChild(const std::vector<std::string>& updates, int progress,
                           bool asNobody = false) {
    if (asNobody) BecomeNobody();
    std::unique_ptr<LoadedModule> module = OpenModuleInChild(&Discard);
    const char opened = 'o';
    if (write(progress, &opened, 1) != 1) _exit(4);
    for (size_t i = 0;; ++i) {
        UpdateModule(*module, updates[i % updates.size()]);
        const char applied = 'u';
        if (write(progress, &applied, 1) != 1) _exit(5);
    }
}

using CrashTest = ModuleTest;

TEST_F(CrashTest, FileHoldsACompleteConfigurationAfterEverySigkill) {
    const std::vector<Configuration> configurations = Configurations();
    std::vector<std::string> updates, files;
    for (const Configuration& c : configurations) {
        updates.push_back(ReplacingUpdate(c));
        files.push_back(ExpectedFile(c.Contents));
    }
    // The children load the library afresh; this process keeps no copy.
    UnloadLibrary();
    WriteFile("Brackenfold.xml", files[0]);

    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(pipeFds[0], F_SETFL, O_NONBLOCK), 0);
    std::mt19937 random(7);
    std::map<std::string, int> seen;
    int survived = 0, updatesApplied = 0;
    for (int kill = 0; kill < Kills; ++kill) {
        fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(pipeFds[0]);
            RunChild(updates, pipeFds[1]);
        }
        // Every other round counts the delay from the end of Open, so that
        // updates are under way; the others may hit Open's own save. The
        // first counts it from the end of an update, so that one surely came.
        if (kill % 2 == 0) {
            const char from = kill == 0 ? 'u' : 'o';
            ASSERT_TRUE(AwaitProgress(pipeFds[0], child, from, &updatesApplied));
        }
        usleep(random() % (MaxDelayMicroseconds + 1));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "child ended on its own, status " << status;
        for (char byte; read(pipeFds[0], &byte, 1) == 1;) {
            if (byte == 'u') ++updatesApplied;
        }

        const std::string text = ConfigurationFile();
        TiXmlDocument document("Brackenfold.xml");
        ASSERT_TRUE(document.LoadFile()) << "kill " << kill << ": " << document.ErrorDesc();
        size_t which = 0;
        while (which < files.size() && files[which] != text) ++which;
        ASSERT_LT(which, files.size()) << "kill " << kill << " left:\n" << text;
        ++seen[configurations[which].Label];
        ++survived;
    }
    close(pipeFds[0]);
    close(pipeFds[1]);
    EXPECT_GT(updatesApplied, 0) << "no child got as far as an update";
    // A torn file would have been kept aside by the next child's Open.
    EXPECT_TRUE(FilesStartingWith("Brackenfold.xml.unloadable-").empty());

    std::string tally;
    for (const auto& [label, count] : seen) tally += " " + label + "=" + std::to_string(count);
    std::printf(
        "crash: %d kills survived, %d updates applied, files seen:%s, %zu temporary "
        "files left by killed saves\n",
        survived, updatesApplied, tally.c_str(), FilesStartingWith("Brackenfold.xml.tmp-").size());
}

// In-place saves: the host is killed while it writes the file over; the next
// Open (by the same user, whose journal it is) leaves the old or the new
// configuration whole, and every other name of the file holds the same.
TEST_F(CrashTest, InPlaceSavesLeaveTheOldOrTheNewConfigurationAfterTheNextOpen) {
    std::vector<Configuration> configurations = Configurations();
    // Over 64 KiB, so that the kernel may cut a write that a kill meets.
    Configuration huge{"huge", {}};
    for (uint32_t n = 0; n < 60; ++n) {
        huge.Contents.Soft[n] = std::to_string(n) + std::string(5000, 'h');
    }
    configurations.push_back(huge);
    std::vector<std::string> updates, files;
    for (const Configuration& c : configurations) {
        updates.push_back(ReplacingUpdate(c));
        files.push_back(ExpectedFile(c.Contents));
    }
    UnloadLibrary();
    struct Case {
        const char* what;
        bool asNobody;    // the host runs as "nobody" (needs root)
        bool secondLink;  // the file has a second hard link
        bool journal;     // the save has a journal
    };
    const Case cases[] = {
        {"a second hard link", false, true, true},
        {"an owner that cannot be kept", true, false, true},
        {"a directory that refuses new files", true, false, false},
    };
    const bool root = geteuid() == 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.asNobody && !root) {
            printf("skipped %s: it needs root\n", c.what);
            continue;
        }
        for (const std::string& name : FilesStartingWith("")) unlink(name.c_str());
        ASSERT_EQ(chmod(".", c.asNobody && c.journal ? 0777 : 0755), 0);
        WriteFile("Brackenfold.xml", files[0]);
        if (c.secondLink) {
            ASSERT_EQ(link("Brackenfold.xml", "second.xml"), 0);
        }
        // Root's file, which "nobody" may write but not own again; or, in a
        // directory "nobody" cannot write, nobody's own file.
        if (c.asNobody) {
            ASSERT_EQ(chmod("Brackenfold.xml", 0666), 0);
            if (!c.journal) {
                ASSERT_EQ(chown("Brackenfold.xml", Nobody, Nobody), 0);
            }
        }
        const ino_t inode = [] {
            struct stat status;
            return stat("Brackenfold.xml", &status) == 0 ? status.st_ino : 0;
        }();

        int pipeFds[2];
        ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
        ASSERT_EQ(fcntl(pipeFds[0], F_SETFL, O_NONBLOCK), 0);
        std::mt19937 random(11);
        int completed = 0, whole = 0, unloadable = 0, updatesApplied = 0;
        for (int kill = 0; kill < InPlaceKills; ++kill) {
            fflush(nullptr);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                close(pipeFds[0]);
                RunChild(updates, pipeFds[1], c.asNobody);
            }
            // The first round counts the delay from the end of an update, so
            // that one surely came.
            const char from = kill == 0 ? 'u' : 'o';
            ASSERT_TRUE(AwaitProgress(pipeFds[0], child, from, &updatesApplied));
            usleep(random() % (MaxDelayMicroseconds + 1));
            ASSERT_EQ(::kill(child, SIGKILL), 0);
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own, status " << status;
            char byte = 0;
            for (; read(pipeFds[0], &byte, 1) == 1;) ++updatesApplied;

            const std::string logs = OpenOnceAfterwards(c.asNobody);
            completed += static_cast<int>(std::count(logs.begin(), logs.end(), 'j'));
            const std::string text = ConfigurationFile();
            if (!c.journal && logs.find('u') != std::string::npos) {
                // Torn while written without a journal: refused, never loaded
                // as a mixture; the directory keeps it where it is.
                ASSERT_EQ(text[0], '\0') << "kill " << kill;
                ++unloadable;
                WriteFile("Brackenfold.xml", files[0]);
                continue;
            }
            // Nothing but completions; without a journal, the record that
            // says so at the first save.
            ASSERT_EQ(logs.find_first_not_of(c.journal ? "j" : "l"), std::string::npos)
                << "kill " << kill << ": " << logs;
            ASSERT_NE(std::find(files.begin(), files.end(), text), files.end())
                << "kill " << kill << " left:\n"
                << text;
            ++whole;
            struct stat status2;
            ASSERT_EQ(stat("Brackenfold.xml", &status2), 0);
            EXPECT_EQ(status2.st_ino, inode) << "written in place";
            if (c.secondLink) {
                EXPECT_EQ(ReadFile("second.xml"), text);
            }
            EXPECT_TRUE(FilesStartingWith("Brackenfold.xml.journal").empty());
        }
        close(pipeFds[0]);
        close(pipeFds[1]);
        EXPECT_GT(updatesApplied, 0) << "no child got as far as an update";
        EXPECT_TRUE(FilesStartingWith("Brackenfold.xml.unloadable-").empty());
        if (c.journal) {
            EXPECT_EQ(whole, InPlaceKills);
        }
        std::printf(
            "crash, %s: %d kills, %d left whole (%d completed from a journal), %d refused "
            "as torn, %d updates applied\n",
            c.what, InPlaceKills, whole, completed, unloadable, updatesApplied);
        ASSERT_EQ(chmod(".", 0700), 0);
    }
}

}  // namespace
}  // namespace brackenfold_test
