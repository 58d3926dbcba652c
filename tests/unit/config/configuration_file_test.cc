// The configuration file's system calls, recorded and failed through the
// FileSystem seam on a real directory: the order of a save's calls, its
// fallbacks, the names of kept copies and of temporary files, and what
// reading finds.
#include "config/configuration_file.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config/file_system.h"
#include "tests/temporary_folder.h"
#include "tests/unit/config/test_files.h"

namespace brackenfold_test {
namespace {

using brackenfold::FileReading;
using brackenfold::FileSystem;

// 2024-01-02 03:04:05 UTC.
constexpr int64_t FixedNow = 1704164645;

// These 28 bytes are shorter than the 1000-byte old texts used below, so an in-place save has to
// truncate the file as well as write over it.
const char* const SavedText = "<?xml ?>\n<Kelm Delta=\"0\" />\n";

// Records every call that names a file, in order, as "call path" (a name
// taken relative to a directory descriptor is spelt out after the path that
// the descriptor was opened with, "." left out; the path of a descriptor is
// the one it was opened with), and fails the calls that a test asks to fail.
class RecordingFileSystem : public FileSystem {
  public:
    // The path is worked out before the real call, because the failure rules match on it. An
    // injected failure returns before anything is noted, so a refused open leaves no entry in the
    // record, whereas an open that the system itself refuses is noted.
    int OpenAt(int directory, const char* name, int flags, mode_t mode) override {
        const std::string path = PathOf(directory, name);
        if (Fails("open", path)) return -1;
        const int fd = FileSystem::OpenAt(directory, name, flags, mode);
        // The kernel hands out descriptor numbers again after a close, and Close leaves the old
        // entry behind. Storing the path here on success is what keeps a reused number from being
        // reported under its former name.
        if (fd >= 0) paths_[fd] = path;
        Note("open", path);
        return fd;
    }
    int Close(int fd) override {
        Note("close", paths_[fd]);
        return FileSystem::Close(fd);
    }
    // Unlike an open, a read is noted before the failure rule is asked, so the record also shows
    // attempts that were made to fail.
    ssize_t Read(int fd, void* buffer, size_t size) override {
        Note("read", paths_[fd]);
        if (Fails("read", paths_[fd])) return -1;
        return FileSystem::Read(fd, buffer, size);
    }
    // The checks run in a fixed order: note the call, apply an injected failure, apply the
    // simulated full disk, then write for real. The " 1" suffix lets a test tell the one-byte
    // writes at the start of the file from the write of the remaining text.
    ssize_t Write(int fd, const void* data, size_t size) override {
        Note("write", paths_[fd] + (size == 1 ? " 1" : ""));
        if (Fails("write", paths_[fd])) return -1;
        if (paths_[fd] == fullPath_) {
            if (fullRoom_ == 0) {
                errno = ENOSPC;
                return -1;
            }
            // A write larger than the room left is cut short, as a filling disk does, and the next
            // one gets ENOSPC. With room for 7 bytes, a one-byte write leaves 6, a following write
            // of 126 returns 6, and the write after that fails.
            size = std::min(size, fullRoom_);
            fullRoom_ -= size;
        }
        return FileSystem::Write(fd, data, size);
    }
    off_t Lseek(int fd, off_t offset, int whence) override {
        Note("lseek", paths_[fd]);
        return FileSystem::Lseek(fd, offset, whence);
    }
    int Fsync(int fd) override {
        Note("fsync", paths_[fd]);
        return FileSystem::Fsync(fd);
    }
    // Lock calls are left out of the record, so the call sequences that the tests compare say
    // nothing about when a lock is taken.
    int LockFile(int fd, short type) override {
        if (!ofdLocks_) {
            errno = EINVAL;
            return -1;
        }
        return FileSystem::LockFile(fd, type);
    }
    int Ftruncate(int fd, off_t length) override {
        Note("ftruncate", paths_[fd]);
        if (Fails("ftruncate", paths_[fd])) return -1;
        return FileSystem::Ftruncate(fd, length);
    }
    int Fstat(int fd, struct stat* status) override {
        const int result = FileSystem::Fstat(fd, status);
        // Pretends that the new file belongs to someone else, so that the
        // old owner has to be given back.
        if (result == 0 && foreignTemporary_ && paths_[fd].find(".tmp-") != std::string::npos) {
            // One more than the real owner differs from it whichever user runs the tests, so the
            // pretence works for root and for an ordinary user.
            status->st_uid += 1;
        }
        return result;
    }
    int Fchown(int fd, uid_t owner, gid_t group) override {
        Note("fchown", paths_[fd]);
        if (Fails("fchown", paths_[fd])) return -1;
        return FileSystem::Fchown(fd, owner, group);
    }
    // Both paths are noted, but a failure rule is matched against the source path alone. A rule
    // for ".tmp-" therefore hits the renaming of a temporary file, and a rule naming the
    // destination has no effect.
    int RenameAt(int fromDirectory, const char* from, int toDirectory, const char* to) override {
        Note("rename", PathOf(fromDirectory, from) + " " + PathOf(toDirectory, to));
        if (Fails("rename", PathOf(fromDirectory, from))) return -1;
        return FileSystem::RenameAt(fromDirectory, from, toDirectory, to);
    }
    int RenameNoReplaceAt(int fromDirectory, const char* from, int toDirectory,
                          const char* to) override {
        Note("renamenoreplace", PathOf(fromDirectory, from) + " " + PathOf(toDirectory, to));
        if (Fails("renamenoreplace", PathOf(fromDirectory, from))) return -1;
        return FileSystem::RenameNoReplaceAt(fromDirectory, from, toDirectory, to);
    }
    // Links are recorded but take no failure rule; a Fail for "link" would be ignored.
    int LinkAt(int fromDirectory, const char* from, int toDirectory, const char* to) override {
        Note("link", PathOf(fromDirectory, from) + " " + PathOf(toDirectory, to));
        return FileSystem::LinkAt(fromDirectory, from, toDirectory, to);
    }
    int UnlinkAt(int directory, const char* name) override {
        Note("unlink", PathOf(directory, name));
        return FileSystem::UnlinkAt(directory, name);
    }
    // The answer comes from the marked pids alone, not from the system, so a pid such as 88 counts
    // as gone whatever runs on the machine. An unmarked pid counts as alive, this process's own
    // included.
    bool ProcessIsGone(pid_t pid) override { return gone_.count(pid) != 0; }
    int64_t Now() override { return FixedNow; }
    // Zero means that no user is pretended, so root cannot be pretended this way.
    uid_t EffectiveUserId() override { return euid_ != 0 ? euid_ : FileSystem::EffectiveUserId(); }

    // The call fails with error for every path that contains pathPart, or
    // for the one path after a "=".
    void Fail(const std::string& call, const std::string& pathPart, int error) {
        // There is one rule for each call name: a second Fail for the same call replaces the
        // first. The rule stays in force for the life of the object, so it hits every matching
        // call and not just the next one.
        failures_[call] = {pathPart, error};
    }
    void MarkGone(pid_t pid) { gone_[pid] = true; }
    // Writes to path take room bytes in all, then fail with ENOSPC: a disk
    // that fills up in the middle of a write.
    void FillUpAfter(const std::string& path, size_t room) {
        fullPath_ = path;
        fullRoom_ = room;
    }
    // As a kernel before 3.15: LockFile fails with EINVAL.
    void WithoutOfdLocks() { ofdLocks_ = false; }
    // The process runs as this user, for the rules on whose files to trust.
    void PretendEffectiveUser(uid_t uid) { euid_ = uid; }
    // On its own this makes the save see a temporary file of the wrong owner. Together with a
    // failing fchown it makes the owner impossible to restore, which is how the tests force an
    // in-place save without a second link.
    void PretendForeignTemporary() { foreignTemporary_ = true; }

    // The calls of the given names, in order.
    std::vector<std::string> Calls(const std::vector<std::string>& names) const {
        std::vector<std::string> selected;
        for (const std::string& call : calls_) {
            for (const std::string& name : names) {
                // The space after the name is part of the comparison. For "rename" the first seven
                // characters must be "rename ", so "renamenoreplace ..." is not selected by
                // mistake. The outer loop runs over the record, which keeps the order of the calls
                // whatever the order of the names asked for.
                if (call.compare(0, name.size() + 1, name + " ") == 0) selected.push_back(call);
            }
        }
        return selected;
    }

  private:
    // Builds the path that the tests expect to read. "real.xml" relative to a descriptor opened as
    // "a/../b" becomes "a/../b/real.xml", "." gives the directory's own path, names in the working
    // directory stay bare, and an absolute name is kept whole. Nothing is normalized, so ".."
    // remains visible.
    std::string PathOf(int directory, const std::string& name) {
        const std::string parent = directory == AT_FDCWD ? "." : paths_[directory];
        if (name == ".") return parent;
        if (parent == "." || name[0] == '/') return name;
        return parent == "/" ? "/" + name : parent + "/" + name;
    }
    void Note(const std::string& call, const std::string& what) {
        calls_.push_back(call + " " + what);
    }
    // Besides answering, this sets errno to the rule's error, so a caller has to return -1
    // straight away, before another call can overwrite it.
    bool Fails(const std::string& call, const std::string& path) {
        const auto found = failures_.find(call);
        if (found == failures_.end()) return false;
        const std::string& part = found->second.first;
        // A plain part matches anywhere in the path; after "=" the whole path must be equal.
        // "=Brackenfold.xml" hits the configuration file but neither Brackenfold.xml.journal nor a
        // temporary file, whose names both contain it.
        if (part[0] == '=' ? path != part.substr(1) : path.find(part) == std::string::npos) {
            return false;
        }
        errno = found->second.second;
        return true;
    }

    // The path that each descriptor was last opened with. Entries outlive the close, so a lookup
    // is meaningful just while the descriptor is open.
    std::map<int, std::string> paths_;
    std::vector<std::string> calls_;
    // Keyed by call name: the path part to match, with its optional leading "=", and the errno to
    // report.
    std::map<std::string, std::pair<std::string, int>> failures_;
    std::map<pid_t, bool> gone_;
    bool foreignTemporary_ = false;
    bool ofdLocks_ = true;
    uid_t euid_ = 0;
    // The path whose writes are limited and the bytes it may still take; Write lowers the room as
    // it goes, across separate opens of the same path.
    std::string fullPath_;
    size_t fullRoom_ = 0;
};

// A working directory of its own, in UTC, so that the stamps of kept copies
// are known.
class ConfigurationFileTest : public ::testing::Test {
  protected:
    // The old directory and time zone are saved before they are changed, since both belong to the
    // whole process and TearDown has to put them back for the tests that follow.
    void SetUp() override {
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        previous_ = cwd;
        directory_ = brackenfold_tests::MakeTemporaryFolder("brackenfold-file");
        ASSERT_FALSE(directory_.empty());
        // Working inside the folder lets the tests use bare names, and makes the recorded
        // directory "." instead of a random path.
        ASSERT_EQ(chdir(directory_.c_str()), 0);
        const char* tz = getenv("TZ");
        if (tz != nullptr) previousTz_ = tz;
        hadTz_ = tz != nullptr;
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the new TZ at once; setenv alone changes the variable and
        // not the zone already in use.
        tzset();
    }
    void TearDown() override {
        // The folder is left before it is deleted. If that fails, the assertion returns here, and
        // the deletion is not attempted from inside it.
        ASSERT_EQ(chdir(previous_.c_str()), 0);
        EXPECT_EQ(system(("rm -rf '" + directory_ + "'").c_str()), 0);
        // A TZ that was unset is not the same as one set to an empty text, which the C library
        // reads as UTC, hence the separate flag.
        if (hadTz_) {
            setenv("TZ", previousTz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    // The names in the working directory, sorted.
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        // Lists through the system's own file system and not files_, so that looking at the result
        // adds nothing to a record under test. Directory order is unspecified, which is why the
        // names are sorted before they are compared.
        brackenfold::SystemFileSystem().ListDirectory(AT_FDCWD, &names);
        std::sort(names.begin(), names.end());
        return names;
    }

    RecordingFileSystem files_;
    std::string directory_, previous_, previousTz_;
    bool hadTz_ = false;
};

// Follows symbolic links and gives 0 when the file is missing. Comparing the value before and
// after a save tells a file written in place from one replaced by a rename.
ino_t InodeOf(const char* path) {
    struct stat status;
    return stat(path, &status) == 0 ? status.st_ino : 0;
}

TEST_F(ConfigurationFileTest, SaveWritesSyncsRenamesAndSyncsTheDirectoryInThatOrder) {
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "over an existing file" : "a new file");
        if (existing) Put("Brackenfold.xml", "old");
        // A new recorder for each round, since the record grows for as long as its object lives
        // and the count of four calls would not hold in the second round.
        RecordingFileSystem files;
        std::string error;
        ASSERT_TRUE(brackenfold::SaveFileText(files, SavedText, "Brackenfold.xml", &error))
            << error;
        EXPECT_EQ(Slurp("Brackenfold.xml"), SavedText);
        const std::vector<std::string> calls = files.Calls({"write", "fsync", "rename"});
        ASSERT_EQ(calls.size(), 4u);
        const std::string temporary = calls[0].substr(strlen("write "));
        // The name carries the pid of the saving process and six random letters or digits, such as
        // Brackenfold.xml.tmp-4242-aB3xY9 for pid 4242. The clean-up of leftovers recognizes its
        // files by this very form, so the two have to change together.
        EXPECT_TRUE(std::regex_match(
            temporary,
            std::regex("Brackenfold\\.xml\\.tmp-" + std::to_string(getpid()) + "-[A-Za-z0-9]{6}")))
            << temporary;
        // The data is synced before the rename. The other way round, a crash could leave the final
        // name on a file whose contents had not reached the disk.
        EXPECT_EQ(calls[1], "fsync " + temporary);
        EXPECT_EQ(calls[2], "rename " + temporary + " Brackenfold.xml");
        // A rename changes the directory, so the directory needs a sync of its own before the new
        // name is sure to outlast a crash.
        EXPECT_EQ(calls[3], "fsync .");
        EXPECT_EQ(Names(), std::vector<std::string>{"Brackenfold.xml"});
    }
}

TEST_F(ConfigurationFileTest, FailedStepsLeaveTheOldFileAndNoTemporaryFile) {
    struct Case {
        const char* call;
        int error;
        const char* text;
    };
    const Case cases[] = {
        {"write", ENOSPC, "No space left on device"},
        {"rename", EIO, "Input/output error"},
        {"open", EMFILE, "Too many open files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        Put("Brackenfold.xml", "old");
        RecordingFileSystem files;
        // The rule touches just the temporary file. For an open the error decides what follows:
        // EMFILE here fails the save, while EACCES in the next test makes it fall back to writing
        // in place.
        files.Fail(c.call, ".tmp-", c.error);
        std::string error;
        EXPECT_FALSE(brackenfold::SaveFileText(files, SavedText, "Brackenfold.xml", &error));
        EXPECT_EQ(error, c.text);
        EXPECT_EQ(Slurp("Brackenfold.xml"), "old");
        EXPECT_EQ(Names(), std::vector<std::string>{"Brackenfold.xml"});
    }
}

// Where a rename would lose something, the file is written in place: same
// inode, the text whole, and always with the first byte NUL until the rest
// is written and synced, so that a torn file cannot parse. With a journal
// (its header, the old text, the new one) first where the directory takes
// one, so that a crash cannot lose the new text. (A one-byte write is noted
// as "write PATH 1".)
TEST_F(ConfigurationFileTest, InPlaceWhereARenameWouldLoseLinksOrOwner) {
    // Three rounds, each ended by a sync: a NUL over the first byte; the rest of the text from
    // offset 1 and the cut to the new length; then the real first byte. Without the sync between
    // rounds the disk could receive them in another order, and a crash might leave a valid first
    // byte before a mixed text.
    const std::vector<std::string> firstByteLast = {
        "lseek Brackenfold.xml", "write Brackenfold.xml 1",   "fsync Brackenfold.xml",
        "write Brackenfold.xml", "ftruncate Brackenfold.xml", "fsync Brackenfold.xml",
        "lseek Brackenfold.xml", "write Brackenfold.xml 1",   "fsync Brackenfold.xml",
    };
    // The journal is complete, synced and under its final name, with the directory synced too,
    // before the first byte of the target changes. The rename that does not replace keeps it from
    // overwriting a journal already there.
    std::vector<std::string> journaled = {
        "write TMP",
        "write TMP",
        "write TMP",
        "fsync TMP",
        "renamenoreplace TMP Brackenfold.xml.journal",
        "fsync .",
    };
    journaled.insert(journaled.end(), firstByteLast.begin(), firstByteLast.end());
    // The journal goes after the last sync of the file. If it were removed sooner, a crash in
    // between could leave a torn file and nothing to complete it from.
    journaled.insert(journaled.end(), {"unlink Brackenfold.xml.journal", "fsync ."});
    struct Case {
        const char* what;
        std::function<void(RecordingFileSystem*)> prepare;
        brackenfold::SaveMethod method;
        std::vector<std::string> calls;  // TMP: the journal's temporary name
    };
    const Case cases[] = {
        {"a second hard link",
         [](RecordingFileSystem*) { ASSERT_EQ(link("Brackenfold.xml", "other.xml"), 0); },
         brackenfold::SaveMethod::InPlaceWithJournal, journaled},
        {"the owner cannot be given back",
         [](RecordingFileSystem* files) {
             // The temporary file seems to belong to another user and fchown is refused, so a
             // rename would change the owner of the configuration file. Writing in place keeps it.
             files->PretendForeignTemporary();
             files->Fail("fchown", ".tmp-", EPERM);
         },
         brackenfold::SaveMethod::InPlaceWithJournal, journaled},
        {"the directory refuses a new file",
         [](RecordingFileSystem* files) { files->Fail("open", ".tmp-", EACCES); },
         brackenfold::SaveMethod::InPlaceWithoutJournal, firstByteLast},
        {"a second hard link in a directory that refuses new files",
         [](RecordingFileSystem* files) {
             // The link rules out a rename, and the refused open rules out a journal as well, so
             // the plain in-place write is what remains.
             ASSERT_EQ(link("Brackenfold.xml", "other.xml"), 0);
             files->Fail("open", ".tmp-", EACCES);
         },
         brackenfold::SaveMethod::InPlaceWithoutJournal, firstByteLast},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the link of the case before; otherwise link() would fail with EEXIST, and the old
        // link would force an in-place save in cases meant to test another cause.
        unlink("other.xml");
        Put("Brackenfold.xml", std::string(1000, 'x'));
        const ino_t inode = InodeOf("Brackenfold.xml");
        RecordingFileSystem files;
        c.prepare(&files);
        std::string error;
        // Starts as the one method that no case expects, so a save that forgot to report its
        // method would fail the comparison.
        brackenfold::SaveMethod method = brackenfold::SaveMethod::Renamed;
        ASSERT_TRUE(brackenfold::SaveFileText(files, SavedText, "Brackenfold.xml", &error, &method))
            << error;
        EXPECT_EQ(method, c.method);
        EXPECT_EQ(Slurp("Brackenfold.xml"), SavedText) << "written over, then truncated";
        EXPECT_EQ(InodeOf("Brackenfold.xml"), inode);
        std::vector<std::string> calls;
        std::string temporary;
        for (std::string call : files.Calls(
                 {"write", "ftruncate", "fsync", "rename", "renamenoreplace", "unlink", "lseek"})) {
            const size_t at = call.find("Brackenfold.xml.tmp-");
            if (at != std::string::npos) {
                // The temporary name ends at the next space or at the end of the entry. In
                // "renamenoreplace <temporary> Brackenfold.xml.journal" the space keeps the second
                // path out of it; in "fsync <temporary>" find gives npos and substr takes the
                // rest. Replacing the random name with TMP makes the record comparable with a
                // fixed list.
                const size_t end = call.find(' ', at);
                const std::string name = call.substr(at, end - at);
                // The renamed save's own temporary file, given up before the
                // journal's was made, is not part of the in-place save.
                if (call.compare(0, 7, "unlink ") == 0) continue;
                temporary = name;
                call.replace(at, name.size(), "TMP");
            }
            calls.push_back(call);
        }
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(Names(), access("other.xml", F_OK) == 0
                               ? (std::vector<std::string>{"Brackenfold.xml", "other.xml"})
                               : std::vector<std::string>{"Brackenfold.xml"});
        // The second name shares the inode, so it has to show the new text too, which a rename
        // over the first name would not have given it.
        if (access("other.xml", F_OK) == 0) {
            EXPECT_EQ(Slurp("other.xml"), SavedText);
        }
    }
}

TEST_F(ConfigurationFileTest, NewFileModeIsTheUmasksAndOldBitsLoseSetuidSetgidSticky) {
    // With this umask a file asked for as 0666 comes out as 0600. The umask belongs to the
    // process, so it is put back before the second half, where the mode comes from the existing
    // file: 07755 loses its three special bits and keeps 0755.
    const mode_t previous = umask(077);
    std::string error;
    ASSERT_TRUE(brackenfold::SaveFileText(files_, SavedText, "Brackenfold.xml", &error));
    struct stat status;
    ASSERT_EQ(stat("Brackenfold.xml", &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    umask(previous);
    ASSERT_EQ(chmod("Brackenfold.xml", 07755), 0);
    ASSERT_TRUE(brackenfold::SaveFileText(files_, SavedText, "Brackenfold.xml", &error));
    ASSERT_EQ(stat("Brackenfold.xml", &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);
}

TEST_F(ConfigurationFileTest, KeptCopiesAreNamedByTheClockAndNeverReplaceOne) {
    Put("Brackenfold.xml", "first");
    std::string error;
    EXPECT_EQ(brackenfold::KeepUnloadableFile(files_, Target(files_, "Brackenfold.xml"), &error),
              "Brackenfold.xml.unloadable-20240102-030405");
    // The clock stands still, so the second copy meets a name that is already taken and gets the
    // suffix -1 instead of replacing the first.
    Put("Brackenfold.xml", "second");
    EXPECT_EQ(brackenfold::KeepUnloadableFile(files_, Target(files_, "Brackenfold.xml"), &error),
              "Brackenfold.xml.unloadable-20240102-030405-1");
    EXPECT_TRUE(files_.Calls({"link"}).empty()) << "RENAME_NOREPLACE works here";

    // A file system without RENAME_NOREPLACE: linked, then unlinked.
    RecordingFileSystem old;
    old.Fail("renamenoreplace", "Brackenfold.xml", EINVAL);
    Put("Brackenfold.xml", "third");
    EXPECT_EQ(brackenfold::KeepUnloadableFile(old, Target(old, "Brackenfold.xml"), &error),
              "Brackenfold.xml.unloadable-20240102-030405-2");
    // link() refuses an existing name, so it can probe for a free one without overwriting: the
    // plain stamp and -1 are taken, -2 succeeds. The original name is removed last, so the text
    // has at least one name throughout.
    EXPECT_EQ(old.Calls({"link", "unlink"}),
              (std::vector<std::string>{
                  "link Brackenfold.xml Brackenfold.xml.unloadable-20240102-030405",
                  "link Brackenfold.xml Brackenfold.xml.unloadable-20240102-030405-1",
                  "link Brackenfold.xml Brackenfold.xml.unloadable-20240102-030405-2",
                  "unlink Brackenfold.xml"}));
    EXPECT_EQ(Slurp("Brackenfold.xml.unloadable-20240102-030405"), "first");
    EXPECT_EQ(Slurp("Brackenfold.xml.unloadable-20240102-030405-1"), "second");
    EXPECT_EQ(Slurp("Brackenfold.xml.unloadable-20240102-030405-2"), "third");
    EXPECT_FALSE(access("Brackenfold.xml", F_OK) == 0);

    // An edited copy is a new file beside the untouched original.
    Put("Brackenfold.xml", "edited");
    const ino_t inode = InodeOf("Brackenfold.xml");
    ASSERT_EQ(chmod("Brackenfold.xml", 0640), 0);
    struct stat original;
    ASSERT_EQ(stat("Brackenfold.xml", &original), 0);
    // A copy with other contents already holds the plain stamp, so the new copy must leave it
    // alone and move on to -1. The copy also takes its mode, 0640, from the status passed in.
    Put("Brackenfold.xml.edited-20240102-030405", "older copy");
    EXPECT_EQ(brackenfold::KeepEditedCopy(files_, Target(files_, "Brackenfold.xml"), "edited",
                                          original, &error),
              "Brackenfold.xml.edited-20240102-030405-1");
    EXPECT_EQ(Slurp("Brackenfold.xml.edited-20240102-030405"), "older copy");
    EXPECT_EQ(Slurp("Brackenfold.xml.edited-20240102-030405-1"), "edited");
    EXPECT_EQ(InodeOf("Brackenfold.xml"), inode);
    struct stat copy;
    ASSERT_EQ(stat("Brackenfold.xml.edited-20240102-030405-1", &copy), 0);
    EXPECT_EQ(copy.st_mode & 07777, 0640u);
}

// A leftover is a temporary file of the module whose lock nobody holds,
// whatever its pid (a host in another pid namespace has pids that mean
// nothing here); only without such locks does the pid decide.
TEST_F(ConfigurationFileTest, TemporaryFilesAreRemovedOnlyWhenTheirLockIsFree) {
    const std::string self = std::to_string(getpid());
    // Near misses of the temporary name that must survive: a word or nothing where the pid
    // belongs, an empty pid, a pid with a leading zero, five or seven random characters, an
    // underscore among them, and the temporary file of another configuration file.
    const std::vector<std::string> others = {
        "Brackenfold.xml.tmp-backup",     "Brackenfold.xml.tmp-Ab3dE9",
        "Brackenfold.xml.tmp-88-Ab3dE",   "Brackenfold.xml.tmp-088-Ab3dE9",
        "Brackenfold.xml.tmp-88-Ab3dE9x", "Brackenfold.xml.tmp-88-Ab3d_9",
        "Other.xml.tmp-88-Ab3dE9",        "Brackenfold.xml.tmp--Ab3dE9",
    };
    const std::string held = "Brackenfold.xml.tmp-88-Held00";   // a save in flight
    const std::string alive = "Brackenfold.xml.tmp-77-Ab3dE9";  // 77 is alive
    const std::string gone = "Brackenfold.xml.tmp-88-Ab3dE9";   // 88 is gone
    // Carries this process's own pid, which is not marked as gone, yet it is removed in both
    // cases: with locks because its lock is free, without them because of the pid itself.
    const std::string mine = "Brackenfold.xml.tmp-" + self + "-zZ09aA";
    struct Case {
        bool ofdLocks;
        std::vector<std::string> removed;
    };
    // With locks, the file of pid 77 goes although 77 is alive, and the held one stays although 88
    // is gone. Without them the pid decides, and the two results are swapped.
    const Case cases[] = {
        {true, {alive, gone, mine}},
        // Without the locks a held file of a gone pid cannot be told apart.
        {false, {held, gone, mine}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ofdLocks ? "with OFD locks" : "without");
        for (const std::string& name : Names()) unlink(name.c_str());
        for (const std::string& name : others) Put(name, "x");
        for (const std::string& name : {held, alive, gone, mine}) Put(name, "x");
        // Another open file description holds the lock, as a saving host would.
        const int holder = open(held.c_str(), O_RDWR);
        ASSERT_GE(holder, 0);
        // Locks of this kind belong to the open file description, so one taken here conflicts with
        // the module's attempt through its own open, even within one process. It is taken through
        // the system's file system because the recorder may be set to refuse locks.
        ASSERT_EQ(brackenfold::SystemFileSystem().LockFile(holder, F_WRLCK), 0);
        RecordingFileSystem files;
        files.MarkGone(88);
        if (!c.ofdLocks) files.WithoutOfdLocks();
        brackenfold::RemoveLeftoverTemporaryFiles(files, Target(files, "Brackenfold.xml"));
        // Closing the descriptor releases the lock, so it has to wait until the clean-up has run.
        close(holder);
        // What should be left is the near misses and those of the four candidates that the case
        // does not list as removed, sorted in the way Names sorts.
        std::vector<std::string> expected = others;
        for (const std::string& name : {held, alive, gone, mine}) {
            if (std::find(c.removed.begin(), c.removed.end(), name) == c.removed.end()) {
                expected.push_back(name);
            }
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Names(), expected);
    }
}

TEST_F(ConfigurationFileTest, LinksAreFollowedToTheirFinalTarget) {
    ASSERT_EQ(mkdir("a", 0755), 0);
    ASSERT_EQ(mkdir("b", 0755), 0);
    // A relative target counts from the directory of the link and not from the working directory:
    // Brackenfold.xml leads to a/link, whose "../b/real.xml" then means a/../b/real.xml. The ".."
    // is kept as written, since dropping "a/.." would name another place if a were itself a link.
    ASSERT_EQ(symlink("a/link", "Brackenfold.xml"), 0);
    ASSERT_EQ(symlink("../b/real.xml", "a/link"), 0);
    brackenfold::TargetFile target;
    int error = 0;
    ASSERT_TRUE(brackenfold::ResolveFinalTarget(files_, "Brackenfold.xml", &target, &error));
    EXPECT_EQ(target.Path(), "a/../b/real.xml") << "dangling: the target to create";
    EXPECT_EQ(target.Name(), "real.xml");
    std::string failure;
    ASSERT_TRUE(brackenfold::SaveFileText(files_, SavedText, "Brackenfold.xml", &failure));
    EXPECT_EQ(Slurp("b/real.xml"), SavedText);
    const std::vector<std::string> calls = files_.Calls({"rename", "fsync"});
    // The sync of the temporary file, the rename, and the sync of the directory. The last one must
    // be for the folder of the final target, because that is where the name changed.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2], "fsync a/../b") << "the target's directory is synced";

    // Links among the directories are walked as well.
    ASSERT_EQ(symlink((directory_ + "/b").c_str(), "up"), 0);
    ASSERT_EQ(symlink((directory_ + "/up/real.xml").c_str(), "absolute"), 0);
    ASSERT_TRUE(brackenfold::ResolveFinalTarget(files_, "absolute", &target, &error));
    EXPECT_EQ(target.Path(), directory_ + "/up/real.xml");

    // Two links that point at each other have no final target. The walk has to give up with ELOOP,
    // as the system does, and not go round for good.
    ASSERT_EQ(symlink("loop2", "loop1"), 0);
    ASSERT_EQ(symlink("loop1", "loop2"), 0);
    EXPECT_FALSE(brackenfold::ResolveFinalTarget(files_, "loop1", &target, &error));
    EXPECT_EQ(error, ELOOP);
}

TEST_F(ConfigurationFileTest, ReadingTellsWhatItFound) {
    // Nothing has the FIFO open for writing, so an ordinary blocking open for reading would hang
    // the test here; reading must find out the type without waiting.
    ASSERT_EQ(mkfifo("fifo", 0644), 0);
    ASSERT_EQ(mkdir("directory", 0755), 0);
    Put("broken", "<Kelm");
    Put("good", "<Kelm><SoftTriggers/></Kelm>\n<!-- after --> tail");
    Put("eio", "<Kelm/>");
    Put("eacces", "<Kelm/>");
    files_.Fail("read", "eio", EIO);
    files_.Fail("open", "eacces", EACCES);
    struct Case {
        const char* path;
        FileReading::Outcome outcome;
        std::string fault;
    };
    const Case cases[] = {
        {"missing", FileReading::Missing, ""},
        {"fifo", FileReading::NotRegular, "a FIFO"},
        {"directory", FileReading::NotRegular, "a directory"},
        {"eio", FileReading::Unreadable, "Input/output error"},
        {"eacces", FileReading::Unreadable, "Permission denied"},
        {"broken", FileReading::Unparsable, "Failed to read Element name at row 1 column 2"},
        {"good", FileReading::Loaded, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        TiXmlDocument document;
        const FileReading reading =
            brackenfold::ReadRegularFile(files_, Target(files_, c.path), &document);
        EXPECT_EQ(reading.Result, c.outcome);
        EXPECT_EQ(reading.Fault, c.fault);
    }
    TiXmlDocument document;
    const FileReading good =
        brackenfold::ReadRegularFile(files_, Target(files_, "good"), &document);
    EXPECT_EQ(good.Bytes, Slurp("good"));
    EXPECT_EQ(good.Tail.Row, 2);
    EXPECT_EQ(good.Tail.Column, 16);
}

// A file that grows while it is read (another process appending to it), as
// the reads see it: endless after the bytes that fstat found.
class GrowingFileSystem : public FileSystem {
  public:
    ssize_t Read(int fd, void* buffer, size_t size) override {
        const ssize_t got = FileSystem::Read(fd, buffer, size);
        // Real bytes and errors pass through; the end of the file is replaced by a full buffer of
        // spaces. No read ever reports the end, so a reader without a limit of its own would not
        // stop.
        if (got != 0) return got;
        memset(buffer, ' ', size);
        appended += size;
        return static_cast<ssize_t>(size);
    }
    size_t appended = 0;
};

// A file longer than the parser takes is refused with its words and is never
// read whole: unread when fstat finds it so, else at the first chunk past it.
TEST_F(ConfigurationFileTest, LongFilesAreRefusedUnread) {
    const std::string refusal = "Error document refused: more than 16777216 bytes.";
    // The two tags take 6 and 7 bytes, hence the 13: the document is exactly 16777216 bytes and
    // must load. One more space makes "longer", still well-formed, so its length is the one reason
    // left to refuse it.
    const std::string longest =
        "<Kelm>" + std::string(TIXML_MAX_DOCUMENT_BYTES - 13, ' ') + "</Kelm>";
    Put("longest", longest);
    Put("longer", longest + " ");
    Put("growing", "<Kelm>");
    TiXmlDocument document;
    const FileReading accepted =
        brackenfold::ReadRegularFile(files_, Target(files_, "longest"), &document);
    EXPECT_EQ(accepted.Result, FileReading::Loaded);
    EXPECT_EQ(accepted.Bytes, longest);

    const FileReading longer =
        brackenfold::ReadRegularFile(files_, Target(files_, "longer"), &document);
    EXPECT_EQ(longer.Result, FileReading::Unparsable);
    EXPECT_EQ(longer.Fault, refusal);
    EXPECT_TRUE(longer.Bytes.empty());
    const std::vector<std::string> reads = files_.Calls({"read"});
    // The size from fstat is enough to refuse the file, so no read may appear, while the
    // descriptor must still be closed, once.
    EXPECT_EQ(std::count(reads.begin(), reads.end(), "read longer"), 0);
    const std::vector<std::string> closes = files_.Calls({"close"});
    EXPECT_EQ(std::count(closes.begin(), closes.end(), "close longer"), 1);

    GrowingFileSystem growing;
    const FileReading grown =
        brackenfold::ReadRegularFile(growing, Target(growing, "growing"), &document);
    EXPECT_EQ(grown.Result, FileReading::Unparsable);
    EXPECT_EQ(grown.Fault, refusal);
    EXPECT_TRUE(grown.Bytes.empty());
    // The 6 bytes of "<Kelm>" and the appended spaces together have to pass the limit before the
    // refusal. The upper bound allows 8192 bytes beyond it, so reading on much further would fail
    // the test.
    EXPECT_GT(growing.appended + 6, static_cast<size_t>(TIXML_MAX_DOCUMENT_BYTES));
    EXPECT_LE(growing.appended, static_cast<size_t>(TIXML_MAX_DOCUMENT_BYTES) + 8192);
}

}  // namespace
}  // namespace brackenfold_test

namespace brackenfold_test {
namespace {

using brackenfold::JournalRecovery;

// Longer than SavedText and not XML, so a file that still holds part of it can be told from a
// completed save.
const std::string OldText(1000, 'x');

// A journal as a crash would leave it: the in-place save of SavedText over
// OldText stopped after touching the file (its truncation fails), so the
// journal stays and the file is a mixture.
void LeaveJournal(const std::string& extraLink = "") {
    Put("Brackenfold.xml", OldText);
    if (!extraLink.empty()) {
        ASSERT_EQ(link("Brackenfold.xml", extraLink.c_str()), 0);
    }
    RecordingFileSystem files;
    // Something has to rule out the rename, or there would be no journal. With an extra link the
    // link does it; without one, the pretended foreign owner and the refused fchown do.
    if (extraLink.empty()) {
        files.PretendForeignTemporary();
        files.Fail("fchown", ".tmp-", EPERM);
    }
    // The exact match limits the failure to the configuration file. By then its first byte is NUL
    // and the next 27 come from SavedText, with 972 old bytes behind them, so the length is still
    // 1000.
    files.Fail("ftruncate", "=Brackenfold.xml", EIO);
    std::string error;
    ASSERT_FALSE(brackenfold::SaveFileText(files, SavedText, "Brackenfold.xml", &error));
    EXPECT_EQ(error,
              "Input/output error (written in place); Brackenfold.xml.journal completes the save "
              "at the next Open");
    ASSERT_EQ(access("Brackenfold.xml.journal", F_OK), 0);
    ASSERT_NE(Slurp("Brackenfold.xml"), SavedText);
}

TEST_F(ConfigurationFileTest, JournalCompletesOnlyAWholeJournalOfThisFileThatIsTheModules) {
    const uid_t self = geteuid();
    const std::string kept = "Brackenfold.xml.journal-unapplied-20240102-030405";
    // What becomes of the journal's name: gone after a completed save, left where it is, or moved
    // to the kept name with its bytes unchanged.
    enum Journal { Removed, Stays, KeptAside };
    struct Case {
        const char* what;
        std::function<void(RecordingFileSystem*)> prepare;  // after LeaveJournal
        JournalRecovery::Outcome outcome;
        std::string detail;
        Journal journal;
        bool completed;  // the file holds SavedText afterwards
    };
    const std::string notLeft =
        "the file is not what its save could have left: it was changed, restored or replaced "
        "since";
    // Replaces the file by a rename, which gives it a new inode. Two of these cases are still
    // completed, so recovery has to judge the file by its text and not by its identity. The text
    // is captured by value because the returned function runs long after this call.
    const auto replaceFile = [](const std::string& text) {
        return [text](RecordingFileSystem*) {
            Put("replacement", text);
            ASSERT_EQ(rename("replacement", "Brackenfold.xml"), 0);
        };
    };
    const Case cases[] = {
        {"a whole journal", [](RecordingFileSystem*) {}, JournalRecovery::Completed, "", Removed,
         true},
        {"cut short by a byte",
         [](RecordingFileSystem*) {
             const std::string journal = Slurp("Brackenfold.xml.journal");
             Put("Brackenfold.xml.journal", journal.substr(0, journal.size() - 1));
         },
         JournalRecovery::KeptAside, "it is incomplete", KeptAside, false},
        {"cut inside its header",
         [](RecordingFileSystem*) {
             Put("Brackenfold.xml.journal", Slurp("Brackenfold.xml.journal").substr(0, 30));
         },
         JournalRecovery::KeptAside, "it is incomplete", KeptAside, false},
        {"a byte of the text changed",
         [](RecordingFileSystem*) {
             std::string journal = Slurp("Brackenfold.xml.journal");
             // The new text comes last in the journal, so this turns the "/" of its closing "/>"
             // into "." and leaves the length as it was. A check of the length alone would accept
             // it.
             journal[journal.size() - 3] ^= 1;
             Put("Brackenfold.xml.journal", journal);
         },
         JournalRecovery::KeptAside, "it is incomplete", KeptAside, false},
        {"of the earlier version, which named the file by its inode",
         [](RecordingFileSystem*) {
             struct stat status;
             ASSERT_EQ(stat("Brackenfold.xml", &status), 0);
             Put("Brackenfold.xml.journal",
                 "Brackenfold journal 1 " + std::to_string(status.st_dev) + " " +
                     std::to_string(status.st_ino) + " 29 0000000000000000\n" + SavedText);
         },
         JournalRecovery::KeptAside,
         "it was written by an earlier version, which did not record the text that it replaced",
         KeptAside, false},
        {"the file written over by hand since", replaceFile("<Kelm Delta=\"0\" />\n"),
         JournalRecovery::KeptAside, notLeft, KeptAside, false},
        {"the file edited by hand in place, its length kept",
         [](RecordingFileSystem*) {
             std::string file = Slurp("Brackenfold.xml");
             // The last byte is still an "x" of the old text, beyond the part written so far. A
             // "y" there fits neither the old text nor the new one, so the check has to cover the
             // tail and not just the rewritten start.
             file[file.size() - 1] = 'y';
             Put("Brackenfold.xml", file);
         },
         JournalRecovery::KeptAside, notLeft, KeptAside, false},
        {"the file replaced by a longer one", replaceFile(OldText + "x"),
         JournalRecovery::KeptAside, notLeft, KeptAside, false},
        {"the file gone", [](RecordingFileSystem*) { ASSERT_EQ(unlink("Brackenfold.xml"), 0); },
         JournalRecovery::KeptAside, "the file cannot be opened: No such file or directory",
         KeptAside, false},
        // Byte for byte the text before the save: as if the crash came before
        // the first write, and the save is completed.
        {"the file restored to its text before the save", replaceFile(OldText),
         JournalRecovery::Completed, "", Removed, true},
        {"the file complete already", replaceFile(SavedText), JournalRecovery::Completed, "",
         Removed, true},
        {"a symbolic link to a whole journal",
         [](RecordingFileSystem*) {
             ASSERT_EQ(rename("Brackenfold.xml.journal", "elsewhere"), 0);
             ASSERT_EQ(symlink("elsewhere", "Brackenfold.xml.journal"), 0);
         },
         JournalRecovery::Ignored, "it is a symbolic link", Stays, false},
        {"a whole journal with a second hard link",
         [](RecordingFileSystem*) {
             ASSERT_EQ(link("Brackenfold.xml.journal", "journal-copy"), 0);
         },
         JournalRecovery::Ignored, "it has 2 links", Stays, false},
        {"another user's",
         [self](RecordingFileSystem* files) {
             // Root can really give the journal away. An ordinary user cannot, so there the
             // process pretends to be the next user id, which makes the user's own journal look
             // like another's. The expected message names the owner accordingly.
             if (self == 0) {
                 ASSERT_EQ(chown("Brackenfold.xml.journal", 12345, 12345), 0);
             } else {
                 files->PretendEffectiveUser(self + 1);
             }
         },
         JournalRecovery::Ignored, "it belongs to user " + std::to_string(self == 0 ? 12345 : self),
         Stays, false},
        {"unreadable", [](RecordingFileSystem* files) { files->Fail("read", ".journal", EIO); },
         JournalRecovery::Failed, "it cannot be read: Input/output error", Stays, false},
        {"the file cannot be written",
         [](RecordingFileSystem* files) { files->Fail("write", "=Brackenfold.xml", ENOSPC); },
         JournalRecovery::Failed, "No space left on device (written in place)", Stays, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : Names()) unlink(name.c_str());
        LeaveJournal();
        // A separate recorder from the one in LeaveJournal, whose failure rules would otherwise
        // hit the recovery too.
        RecordingFileSystem files;
        c.prepare(&files);
        // Both texts are read after prepare has run, so they hold what recovery will meet,
        // including the damage that the case itself did.
        const std::string before = Slurp("Brackenfold.xml");
        const std::string journal = Slurp("Brackenfold.xml.journal");
        const JournalRecovery recovery =
            brackenfold::RecoverJournal(files, Target(files, "Brackenfold.xml"));
        EXPECT_EQ(recovery.Result, c.outcome);
        EXPECT_EQ(recovery.Detail, c.detail);
        EXPECT_EQ(recovery.Journal, "Brackenfold.xml.journal");
        struct stat status;
        // lstat looks at the name itself, so a symbolic link counts as a journal that is still
        // there, wherever it points.
        EXPECT_EQ(lstat("Brackenfold.xml.journal", &status) == 0, c.journal == Stays);
        if (c.journal == KeptAside) {
            EXPECT_EQ(recovery.Kept, kept);
            EXPECT_EQ(Slurp(kept), journal) << "never changed, never deleted";
        } else {
            EXPECT_EQ(access(kept.c_str(), F_OK), -1);
        }
        EXPECT_EQ(Slurp("Brackenfold.xml"), c.completed ? SavedText : before);
        for (const std::string& name : Names()) {
            EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
        }
    }

    // Another host's save holds the journal's lock: it is in flight, not
    // left by a crash.
    for (const std::string& name : Names()) unlink(name.c_str());
    LeaveJournal();
    const int holder = open("Brackenfold.xml.journal", O_RDWR);
    ASSERT_GE(holder, 0);
    // Recovery tries for this lock before it judges the journal. While it is held the answer is
    // None and nothing changes; once holder is closed, the same journal is completed by the second
    // call.
    ASSERT_EQ(brackenfold::SystemFileSystem().LockFile(holder, F_WRLCK), 0);
    const std::string before = Slurp("Brackenfold.xml");
    EXPECT_EQ(brackenfold::RecoverJournal(files_, Target(files_, "Brackenfold.xml")).Result,
              JournalRecovery::None);
    close(holder);
    EXPECT_EQ(Slurp("Brackenfold.xml"), before);
    EXPECT_EQ(access("Brackenfold.xml.journal", F_OK), 0);
    EXPECT_EQ(brackenfold::RecoverJournal(files_, Target(files_, "Brackenfold.xml")).Result,
              JournalRecovery::Completed);
    EXPECT_EQ(Slurp("Brackenfold.xml"), SavedText);
}

// A journaled save that fails before it touches the file leaves the old
// text and no journal; the system's reason is what it reports.
TEST_F(ConfigurationFileTest, InPlaceSaveThatFailsUntouchedLeavesNoJournal) {
    struct Case {
        const char* call;
        const char* path;
        int error;
        const char* text;
    };
    const Case cases[] = {
        {"write", "=Brackenfold.xml", ENOSPC, "No space left on device (written in place)"},
        {"write", ".tmp-", ENOSPC, "writing its journal: No space left on device"},
        {"renamenoreplace", ".tmp-", EIO, "writing its journal: Input/output error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + c.path);
        for (const std::string& name : Names()) unlink(name.c_str());
        Put("Brackenfold.xml", OldText);
        // The second link sends the save down the journaled path without any failure rule, leaving
        // the one rule of the case to pick the step that fails.
        ASSERT_EQ(link("Brackenfold.xml", "other.xml"), 0);
        RecordingFileSystem files;
        files.Fail(c.call, c.path, c.error);
        std::string error;
        EXPECT_FALSE(brackenfold::SaveFileText(files, SavedText, "Brackenfold.xml", &error));
        EXPECT_EQ(error, c.text);
        // In the first case the journal was already in place when the first write to the file
        // failed. As the file is unchanged, the save takes its journal away again; LeaveJournal
        // shows the opposite, where the file has been touched and the journal must stay.
        EXPECT_EQ(Slurp("Brackenfold.xml"), OldText);
        EXPECT_EQ(Names(), (std::vector<std::string>{"Brackenfold.xml", "other.xml"}));
    }
}

// Without a journal, a save cut short anywhere leaves a file that does not
// parse, never a mixture of the two texts that loads.
TEST_F(ConfigurationFileTest, InPlaceSaveWithoutJournalCutShortLeavesNoParsableFile) {
    // Both texts are 127 bytes long and differ just in the number and the name. A cut between the
    // two differences would give well-formed XML with Number 2 and the name Door, so the NUL in
    // front is the one thing that stops such a mixture from loading.
    const std::string oldFile =
        "<?xml ?>\n<Kelm Delta=\"0\">\n    <SoftTriggers ID=\"2097152\">\n"
        "        <Input Number=\"1\" Name=\"Door\" />\n    </SoftTriggers>\n</Kelm>\n";
    const std::string newFile =
        "<?xml ?>\n<Kelm Delta=\"0\">\n    <SoftTriggers ID=\"2097152\">\n"
        "        <Input Number=\"2\" Name=\"Yard\" />\n    </SoftTriggers>\n</Kelm>\n";
    // The rooms run 0, 7, 14 and so on to 126. A full save writes 128 bytes, since the first byte
    // is written twice, so each round ends in ENOSPC. With 126, the NUL takes one and 125 of the
    // other 126 bytes fit.
    for (size_t room = 0; room < newFile.size(); room += 7) {
        SCOPED_TRACE(room);
        Put("Brackenfold.xml", oldFile);
        RecordingFileSystem files;
        files.Fail("open", ".tmp-", EACCES);
        files.FillUpAfter("Brackenfold.xml", room);
        std::string error;
        EXPECT_FALSE(brackenfold::SaveFileText(files, newFile, "Brackenfold.xml", &error));
        EXPECT_EQ(error, "No space left on device (written in place)");
        std::string left = Slurp("Brackenfold.xml");
        // Not even the NUL could be written, so the old file is whole and still parses; the checks
        // below hold from the first changed byte on.
        if (room == 0) {
            EXPECT_EQ(left, oldFile) << "nothing could be written";
            continue;
        }
        EXPECT_EQ(left[0], '\0');
        TiXmlDocument document;
        std::string fault;
        EXPECT_FALSE(brackenfold::ParseFileBytes(&left, &document, &fault)) << left;
    }
}

// A hard link sees the completed save too: the journal is applied in place.
TEST_F(ConfigurationFileTest, CompletedJournalReachesEveryHardLink) {
    LeaveJournal("other.xml");
    EXPECT_EQ(brackenfold::RecoverJournal(files_, Target(files_, "Brackenfold.xml")).Result,
              JournalRecovery::Completed);
    EXPECT_EQ(Slurp("other.xml"), SavedText);
    // The inode stays shared after recovery. Completing the save by a rename would have left
    // other.xml with the torn text.
    EXPECT_EQ(InodeOf("other.xml"), InodeOf("Brackenfold.xml"));
}

// The links that another user planted are not followed; this user's, root's
// and the directory owner's are. Needs root to give links away.
TEST_F(ConfigurationFileTest, LinksOfOtherUsersAreNotFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
    ASSERT_EQ(mkdir("shared", 0777), 0);
    ASSERT_EQ(mkdir("theirs", 0755), 0);
    ASSERT_EQ(chown("theirs", 12345, 12345), 0);
    Put("real.xml", SavedText);
    struct Case {
        const char* what;
        std::string link;
        uid_t owner;
        bool followed;
    };
    // User 0 runs this test. The second and third cases have the same link owner and differ in the
    // owner of the directory, which is what decides between them.
    const Case cases[] = {
        {"this user's", "shared/mine", 0, true},
        {"another user's in a directory of this user", "shared/planted", 12345, false},
        {"the directory owner's", "theirs/owned", 12345, true},
        {"a third user's in a directory of another", "theirs/planted", 23456, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(symlink((directory_ + "/real.xml").c_str(), c.link.c_str()), 0);
        // lchown changes the link itself; chown would follow it and give away real.xml, leaving
        // the link with root.
        ASSERT_EQ(lchown(c.link.c_str(), c.owner, c.owner), 0);
        brackenfold::TargetFile target;
        std::string refusal;
        int error = 0;
        EXPECT_EQ(brackenfold::ResolveFinalTarget(files_, c.link, &target, &error, &refusal),
                  c.followed);
        if (c.followed) {
            EXPECT_EQ(target.Path(), directory_ + "/real.xml");
            continue;
        }
        EXPECT_EQ(error, EACCES);
        const uid_t directoryOwner = c.link.compare(0, 7, "shared/") == 0 ? 0 : 12345;
        EXPECT_EQ(refusal, "the symbolic link " + c.link + " belongs to user " +
                               std::to_string(c.owner) +
                               ", not to the effective user 0, to root or to the owner of "
                               "its directory (user " +
                               std::to_string(directoryOwner) + "): it is not followed");
        // A link among the directories of a path is held to the same rule.
        ASSERT_EQ(symlink(".", "shared/dir"), 0);
        ASSERT_EQ(lchown("shared/dir", c.owner, c.owner), 0);
        EXPECT_FALSE(brackenfold::ResolveFinalTarget(files_, "shared/dir/real.xml", &target, &error,
                                                     &refusal));
        // The compared start is 29 characters long, up to and including the space after the link's
        // name, which makes sure that the link and not the whole path is named.
        EXPECT_EQ(refusal.compare(0, 29, "the symbolic link shared/dir "), 0) << refusal;
        // Removed so that the next refused case can create the link again without meeting EEXIST.
        unlink("shared/dir");
    }
}

// No second copy of the same hand edits; new edits get one.
TEST_F(ConfigurationFileTest, EditedCopyOnlyWhenTheNewestDiffers) {
    Put("Brackenfold.xml", "edited");
    struct stat original;
    ASSERT_EQ(stat("Brackenfold.xml", &original), 0);
    std::string error;
    const std::string first = brackenfold::KeepEditedCopy(files_, Target(files_, "Brackenfold.xml"),
                                                          "edited", original, &error);
    EXPECT_EQ(first, "Brackenfold.xml.edited-20240102-030405");
    // The contents equal those of the newest copy, so the name of that copy is returned and no
    // file is added; a caller can report the name without knowing whether a copy was made now.
    EXPECT_EQ(brackenfold::KeepEditedCopy(files_, Target(files_, "Brackenfold.xml"), "edited",
                                          original, &error),
              first);
    const std::string second = brackenfold::KeepEditedCopy(
        files_, Target(files_, "Brackenfold.xml"), "edited again", original, &error);
    EXPECT_EQ(second, "Brackenfold.xml.edited-20240102-030405-1");
    // The newest copy is the one compared: the first edits, found again,
    // are newer than it, so they get a copy of their own.
    EXPECT_EQ(brackenfold::KeepEditedCopy(files_, Target(files_, "Brackenfold.xml"), "edited",
                                          original, &error),
              "Brackenfold.xml.edited-20240102-030405-2");
    // Four calls leave three copies, which confirms that the repeated one added none. The clock is
    // fixed, so the names share one stamp and differ in the suffix alone; the name without a
    // suffix sorts first, being the start of the others.
    EXPECT_EQ(Names(),
              (std::vector<std::string>{"Brackenfold.xml", "Brackenfold.xml.edited-20240102-030405",
                                        "Brackenfold.xml.edited-20240102-030405-1",
                                        "Brackenfold.xml.edited-20240102-030405-2"}));
}

}  // namespace
}  // namespace brackenfold_test
