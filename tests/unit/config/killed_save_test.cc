// An in-place save killed before each of its system calls, and what people
// and other hosts then do to the folder: the next Open finds the old or the
// new configuration whole, a torn file never parses, a journal completes only
// the file that its save left, and no hand edit, restored backup or other
// user's journal is ever overwritten or deleted.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "config/configuration_file.h"
#include "config/file_steps.h"
#include "config/file_system.h"
#include "config/in_place_save.h"
#include "tests/temporary_folder.h"
#include "tests/unit/config/test_files.h"

namespace brackenfold_test {
namespace {

using brackenfold::FileSystem;
using brackenfold::JournalRecovery;

const std::string OldText =
    "<?xml ?>\n<Kelm Delta=\"0\">\n    <SoftTriggers ID=\"2097152\">\n"
    "        <Input Number=\"1\" Name=\"Door\" />\n        <Input Number=\"2\" Name=\"Yard\" />\n"
    "    </SoftTriggers>\n    <TimeTriggers ID=\"2097152\" />\n</Kelm>\n";
const std::string NewText =
    "<?xml ?>\n<Kelm Delta=\"0\">\n    <SoftTriggers ID=\"2097152\">\n"
    "        <Input Number=\"3\" Name=\"Gate\" />\n    </SoftTriggers>\n"
    "    <TimeTriggers ID=\"2097152\" />\n</Kelm>\n";
const std::string HandText =
    "<?xml ?>\n<Kelm Delta=\"0\">\n    <SoftTriggers ID=\"2097152\">\n"
    "        <Input Number=\"7\" Name=\"Typed by hand\" />\n    </SoftTriggers>\n</Kelm>\n";

// The real calls until the process is killed: from the call numbered
// killedAt on, nothing reaches the disk (each call fails as a dead process's
// would, had it made any).
class KilledFileSystem : public FileSystem {
  public:
    explicit KilledFileSystem(int killedAt) : killedAt_(killedAt) {}

    int OpenAt(int directory, const char* name, int flags, mode_t mode) override {
        return Dead() ? -1 : FileSystem::OpenAt(directory, name, flags, mode);
    }
    ssize_t Read(int fd, void* buffer, size_t size) override {
        return Dead() ? -1 : FileSystem::Read(fd, buffer, size);
    }
    ssize_t Write(int fd, const void* data, size_t size) override {
        return Dead() ? -1 : FileSystem::Write(fd, data, size);
    }
    off_t Lseek(int fd, off_t offset, int whence) override {
        return Dead() ? -1 : FileSystem::Lseek(fd, offset, whence);
    }
    int Fsync(int fd) override { return Dead() ? -1 : FileSystem::Fsync(fd); }
    int Ftruncate(int fd, off_t length) override {
        return Dead() ? -1 : FileSystem::Ftruncate(fd, length);
    }
    int Fchown(int fd, uid_t owner, gid_t group) override {
        return Dead() ? -1 : FileSystem::Fchown(fd, owner, group);
    }
    int Fchmod(int fd, mode_t mode) override { return Dead() ? -1 : FileSystem::Fchmod(fd, mode); }
    int RenameAt(int fromDirectory, const char* from, int toDirectory, const char* to) override {
        return Dead() ? -1 : FileSystem::RenameAt(fromDirectory, from, toDirectory, to);
    }
    int RenameNoReplaceAt(int fromDirectory, const char* from, int toDirectory,
                          const char* to) override {
        return Dead() ? -1 : FileSystem::RenameNoReplaceAt(fromDirectory, from, toDirectory, to);
    }
    int LinkAt(int fromDirectory, const char* from, int toDirectory, const char* to) override {
        return Dead() ? -1 : FileSystem::LinkAt(fromDirectory, from, toDirectory, to);
    }
    int UnlinkAt(int directory, const char* name) override {
        return Dead() ? -1 : FileSystem::UnlinkAt(directory, name);
    }
    // Descriptors are closed as the kernel closes a killed process's.
    int Close(int fd) override { return FileSystem::Close(fd); }

    int Calls() const { return calls_; }

  private:
    bool Dead() {
        if (calls_++ < killedAt_) return false;
        errno = EIO;
        return true;
    }

    const int killedAt_;
    int calls_ = 0;
};

bool Parses(std::string bytes) {
    TiXmlDocument document;
    std::string fault;
    return brackenfold::ParseFileBytes(&bytes, &document, &fault);
}

std::vector<std::string> NamesIn(const std::string& folder) {
    std::vector<std::string> names;
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    brackenfold::SystemFileSystem().ListDirectory(fd, &names);
    close(fd);
    std::sort(names.begin(), names.end());
    return names;
}

class KilledSaveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        previous_ = cwd;
        root_ = brackenfold_tests::MakeTemporaryFolder("brackenfold-killed");
        ASSERT_FALSE(root_.empty());
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        ASSERT_EQ(chdir(previous_.c_str()), 0);
        EXPECT_EQ(system(("rm -rf '" + root_ + "'").c_str()), 0);
    }

    // A fresh folder holding OldText as Brackenfold.xml with a second hard
    // link (so that saves are in place); the working directory moves there.
    // Then the save of NewText, killed before call killedAt. Returns the
    // number of calls that the whole save makes when it is not killed.
    int KilledSave(const std::string& folder, int killedAt) {
        EXPECT_EQ(mkdir(folder.c_str(), 0755), 0);
        EXPECT_EQ(chdir(folder.c_str()), 0);
        Put("Brackenfold.xml", OldText);
        EXPECT_EQ(link("Brackenfold.xml", "second-link.xml"), 0);
        KilledFileSystem files(killedAt);
        std::string error;
        brackenfold::SaveMethod method;
        brackenfold::SaveFileText(files, NewText, "Brackenfold.xml", &error, &method);
        return files.Calls();
    }

    std::string root_, previous_;
};

// What is done to the folder between the killed save and the next Open.
struct Interference {
    const char* what;
    std::function<void()> act;
    // The text that the file must hold after the next Open: "" for the old
    // or the new configuration, whichever the save reached.
    std::string kept;
};

const Interference Interferences[] = {
    {"nothing", [] {}, ""},
    // cat > file, cp backup file, echo ... > file: the same inode rewritten.
    {"the file rewritten by hand", [] { Put("Brackenfold.xml", HandText); }, HandText},
    {"a backup copied over the file",
     [] {
         Put("backup.xml", HandText);
         ASSERT_EQ(system("cp backup.xml Brackenfold.xml"), 0);
     },
     HandText},
    {"a line appended by hand",
     [] { std::ofstream("Brackenfold.xml", std::ios::app) << "<!-- checked -->\n"; }, ""},
    {"the file removed and made again",
     [] {
         ASSERT_EQ(unlink("Brackenfold.xml"), 0);
         Put("Brackenfold.xml", HandText);
     },
     HandText},
};

TEST_F(KilledSaveTest, EveryStepLeavesAWholeConfigurationAndNoEditIsReverted) {
    const int calls = KilledSave(root_ + "/whole", 1 << 30);
    ASSERT_EQ(Slurp("Brackenfold.xml"), NewText);
    ASSERT_GT(calls, 10);
    int torn = 0, completed = 0, keptAside = 0;
    for (int killedAt = 0; killedAt <= calls; ++killedAt) {
        for (const Interference& i : Interferences) {
            SCOPED_TRACE(std::to_string(killedAt) + " of " + std::to_string(calls) + ", " + i.what);
            const std::string folder = root_ + "/" + std::to_string(killedAt) + "-" + i.what;
            KilledSave(folder, killedAt);
            const std::string left = Slurp("Brackenfold.xml");
            // A torn file never parses: it is the old text, the new one, or
            // starts with the NUL that the write puts first.
            EXPECT_TRUE(left == OldText || left == NewText || (!left.empty() && left[0] == '\0'))
                << left;
            if (left != OldText && left != NewText) {
                EXPECT_FALSE(Parses(left));
                ++torn;
            }
            const bool journal = access("Brackenfold.xml.journal", F_OK) == 0;
            const std::string journalBytes = journal ? Slurp("Brackenfold.xml.journal") : "";
            const std::string appended = left + "<!-- checked -->\n";
            i.act();

            const JournalRecovery recovery = brackenfold::RecoverJournal(
                brackenfold::SystemFileSystem(),
                Target(brackenfold::SystemFileSystem(), "Brackenfold.xml"));
            const std::string after = Slurp("Brackenfold.xml");
            if (!i.kept.empty()) {
                EXPECT_EQ(after, i.kept) << "a hand edit is never overwritten";
            } else if (std::string(i.what) == "a line appended by hand") {
                EXPECT_EQ(after, appended);
            } else {
                EXPECT_TRUE(after == OldText || after == NewText) << after;
                if (journal) {
                    EXPECT_EQ(after, NewText) << "the journal completes the save";
                }
            }
            if (recovery.Result == JournalRecovery::Completed) ++completed;
            if (!journal) {
                EXPECT_EQ(recovery.Result, JournalRecovery::None);
                continue;
            }
            EXPECT_NE(recovery.Result, JournalRecovery::Failed) << recovery.Detail;
            EXPECT_NE(recovery.Result, JournalRecovery::Ignored) << recovery.Detail;
            if (recovery.Result == JournalRecovery::KeptAside) {
                ++keptAside;
                EXPECT_EQ(Slurp(recovery.Kept), journalBytes) << "never deleted unapplied";
                EXPECT_TRUE(std::string(i.what) != "nothing") << recovery.Detail;
            }
            EXPECT_EQ(access("Brackenfold.xml.journal", F_OK), -1);
        }
    }
    EXPECT_GT(torn, 0);
    EXPECT_GT(completed, 0);
    EXPECT_GT(keptAside, 0);
}

// A folder copied after the kill (cp -a, tar) has new inodes: the journal
// completes the copy all the same, since it names the text, not the inode.
TEST_F(KilledSaveTest, CopiedFolderIsCompletedFromItsJournal) {
    const int calls = KilledSave(root_ + "/whole", 1 << 30);
    int completed = 0;
    for (int killedAt = 0; killedAt <= calls; ++killedAt) {
        SCOPED_TRACE(killedAt);
        const std::string folder = root_ + "/" + std::to_string(killedAt);
        KilledSave(folder, killedAt);
        const bool journal = access("Brackenfold.xml.journal", F_OK) == 0;
        ASSERT_EQ(system(("cp -a '" + folder + "' '" + folder + "-copy'").c_str()), 0);
        ASSERT_EQ(chdir((folder + "-copy").c_str()), 0);
        const JournalRecovery recovery =
            brackenfold::RecoverJournal(brackenfold::SystemFileSystem(),
                                        Target(brackenfold::SystemFileSystem(), "Brackenfold.xml"));
        const std::string after = Slurp("Brackenfold.xml");
        EXPECT_TRUE(after == OldText || after == NewText) << after;
        if (!journal) continue;
        EXPECT_EQ(recovery.Result, JournalRecovery::Completed) << recovery.Detail;
        EXPECT_EQ(after, NewText);
        ++completed;
    }
    EXPECT_GT(completed, 0);
}

// The next host runs as another user: the journal is not its to apply, the
// torn file does not load as a mixture, and its own saves keep the journal.
TEST_F(KilledSaveTest, NextHostOfAnotherUserLeavesTheJournalAndLoadsNoMixture) {
    // As root the killed host's journal is given to a user 12345; otherwise
    // the next host pretends to be another user.
    class OtherUser : public FileSystem {
      public:
        uid_t EffectiveUserId() override {
            const uid_t self = FileSystem::EffectiveUserId();
            return self == 0 ? 0 : self + 1;
        }
        // A clock that stands, so that the kept copy's name is known.
        int64_t Now() override { return 1704164645; }
    } other;
    const int calls = KilledSave(root_ + "/whole", 1 << 30);
    int seen = 0;
    for (int killedAt = 0; killedAt <= calls; ++killedAt) {
        SCOPED_TRACE(killedAt);
        KilledSave(root_ + "/" + std::to_string(killedAt), killedAt);
        if (access("Brackenfold.xml.journal", F_OK) != 0) continue;
        if (geteuid() == 0) {
            ASSERT_EQ(chown("Brackenfold.xml.journal", 12345, 12345), 0);
        }
        const std::string journalBytes = Slurp("Brackenfold.xml.journal");
        const std::string left = Slurp("Brackenfold.xml");
        EXPECT_EQ(brackenfold::RecoverJournal(other, Target(other, "Brackenfold.xml")).Result,
                  JournalRecovery::Ignored);
        TiXmlDocument document;
        const brackenfold::FileReading reading =
            brackenfold::ReadRegularFile(other, Target(other, "Brackenfold.xml"), &document);
        if (left != OldText && left != NewText) {
            EXPECT_EQ(reading.Result, brackenfold::FileReading::Unparsable);
            ++seen;
        }
        std::string error, kept;
        brackenfold::SaveMethod method;
        EXPECT_TRUE(
            brackenfold::SaveFileText(other, OldText, "Brackenfold.xml", &error, &method, &kept))
            << error;
        EXPECT_EQ(method, brackenfold::SaveMethod::InPlaceWithJournal);
        EXPECT_EQ(kept,
                  brackenfold::KeptCopyName(other, "Brackenfold.xml", ".journal-unapplied-", 0));
        EXPECT_EQ(Slurp(kept), journalBytes) << "moved aside, not replaced";
        EXPECT_EQ(NamesIn("."),
                  (std::vector<std::string>{"Brackenfold.xml", kept, "second-link.xml"}));
    }
    EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace brackenfold_test
