// What another user can do to the names while the module works, and names
// that lead back to what the module kept aside: a swap of a link or of a
// directory of its path after the module judged it never redirects a read or
// a save, and a link that leads to the copy just kept aside (as
// /proc/self/fd/N can) never has that copy replaced.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "configuration_texts.h"
#include "module_fixture.h"

namespace brackenfold_test {
namespace {

constexpr uid_t Nobody = 65534;

// The names in folder, sorted.
std::vector<std::string> NamesIn(const std::string& folder) {
    std::vector<std::string> names;
    const std::string command = "ls -A '" + folder + "'";
    FILE* list = popen(command.c_str(), "r");
    char line[4096];
    while (list != nullptr && fgets(line, sizeof line, list) != nullptr) {
        std::string name = line;
        if (!name.empty() && name.back() == '\n') name.pop_back();
        names.push_back(name);
    }
    if (list != nullptr) pclose(list);
    std::sort(names.begin(), names.end());
    return names;
}

class FileRaceTest : public ModuleTest {};

// The host's own descriptor of the file that the name leads to: once the
// module has kept the file aside, the link leads to the kept copy.
TEST_F(FileRaceTest, LinkThatLeadsToTheKeptCopyNeverHasItReplaced) {
    WriteFile("real.xml", "<Kelm><Broken");
    const int held = open("real.xml", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(symlink(("/proc/self/fd/" + std::to_string(held)).c_str(), "Brackenfold.xml"), 0);
    CallLoad();
    CallOpen();
    SendUpdate(AddGate);
    CallClose();
    // A second Open finds the link leading to the kept copy at once.
    CallLoad();
    CallOpen();
    CallClose();
    close(held);
    const std::vector<std::string> kept = FilesStartingWith("real.xml.unloadable-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(ReadFile(kept[0]), "<Kelm><Broken") << "the operator's bytes stay";
    EXPECT_FALSE(FileExists("real.xml"));
    EXPECT_TRUE(FilesStartingWith("real.xml.unloadable-" + kept[0].substr(20) + "-").empty());
    const std::vector<std::string> logs = LogTexts();
    const auto has = [&](const std::string& part) {
        return std::any_of(logs.begin(), logs.end(), [&](const std::string& text) {
            return text.find(part) != std::string::npos;
        });
    };
    EXPECT_TRUE(has("the copy kept aside: it is not replaced")) << ::testing::PrintToString(logs);
    EXPECT_TRUE(
        has("a copy that the module keeps aside or one of its own files: it is neither "
            "read nor replaced"))
        << ::testing::PrintToString(logs);
}

// Another user swaps names in a directory that they may write (group or
// world writable, not sticky) while a root host opens, updates and closes
// the module again and again: the root-only file that their names lead to
// is never read into the configuration, replaced, or given company.
TEST_F(FileRaceTest, NamesSwappedByAnotherUserNeverRedirectTheModule) {
    if (geteuid() != 0) GTEST_SKIP() << "swapping names as another user needs root";
    constexpr int Rounds = 400;
    struct Case {
        const char* what;
        std::function<void()> prepare;  // in the shared directory, as root
        const char* name;               // the root-owned name that the other user swaps
        const char* planted;            // the other user's name, swapped with it
        std::function<bool()> plant;    // makes the planted name, as the other user
    };
    const Case cases[] = {
        {"the module's link, for a link of theirs",
         [] { ASSERT_EQ(symlink("vault/config.xml", "Brackenfold.xml"), 0); }, "Brackenfold.xml",
         "planted", [] { return symlink("vault/secret", "planted") == 0; }},
        {"a directory of the link's path, for a link of theirs",
         [] {
             ASSERT_EQ(mkdir("sub", 0755), 0);
             ASSERT_EQ(symlink("../vault/config.xml", "sub/config.xml"), 0);
             ASSERT_EQ(symlink("sub/config.xml", "Brackenfold.xml"), 0);
         },
         "sub", "planted",
         [] {
             return mkdir("decoy", 0755) == 0 &&
                    symlink("../vault/secret", "decoy/config.xml") == 0 &&
                    symlink("decoy", "planted") == 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(system(("rm -rf '" + directory_ + "'/*").c_str()), 0);
        ASSERT_EQ(chmod(directory_.c_str(), 0777), 0);
        ASSERT_EQ(mkdir("vault", 0700), 0);
        WriteFile("vault/secret", "root only\n");
        ASSERT_EQ(chmod("vault/secret", 0600), 0);
        WriteFile("vault/config.xml", DoorFile);
        const struct stat secret = [] {
            struct stat status;
            stat("vault/secret", &status);
            return status;
        }();
        c.prepare();
        const pid_t swapper = fork();
        if (swapper == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(Nobody) != 0 || setuid(Nobody) != 0) _exit(2);
            if (!c.plant()) _exit(2);
            for (;;) {
                syscall(SYS_renameat2, AT_FDCWD, c.planted, AT_FDCWD, c.name, RENAME_EXCHANGE);
            }
        }
        ASSERT_GT(swapper, 0);
        for (int round = 0; round < Rounds; ++round) {
            LoadLibrary();
            CallLoad();
            CallOpen();
            SendUpdate(AddGate);
            CallClose();
            const std::string secretText = ReadFile("vault/secret");
            if (secretText != "root only\n") {
                ADD_FAILURE() << "round " << round << ": the root-only file now holds "
                              << secretText;
                break;
            }
        }
        kill(swapper, SIGKILL);
        int status = 0;
        waitpid(swapper, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status)) << "the other user could not swap the names";
        struct stat now;
        ASSERT_EQ(stat("vault/secret", &now), 0);
        EXPECT_EQ(now.st_ino, secret.st_ino);
        EXPECT_EQ(now.st_mode & 07777, 0600u);
        EXPECT_EQ(ReadFile("vault/secret"), "root only\n");
        EXPECT_EQ(NamesIn("vault"), (std::vector<std::string>{"config.xml", "secret"}));
        const std::vector<std::string> logs = LogTexts();
        for (const std::string& text : logs) {
            EXPECT_EQ(text.find("root only"), std::string::npos) << text;
        }
    }
    ASSERT_EQ(chmod(directory_.c_str(), 0700), 0);
}

}  // namespace
}  // namespace brackenfold_test
