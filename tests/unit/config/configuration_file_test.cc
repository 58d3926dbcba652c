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

namespace brackenfold_test {
namespace {

using brackenfold::FileReading;
using brackenfold::FileSystem;

// 2024-01-02 03:04:05 UTC.
constexpr int64_t FixedNow = 1704164645;

const char* const SavedText = "<?xml ?>\n<Kelm Delta=\"0\" />\n";

// Records every call that names a file, in order, as "call path" (the path
// of a descriptor is the one it was opened with), and fails the calls that a
// test asks to fail.
class RecordingFileSystem : public FileSystem {
  public:
    int Open(const char* path, int flags, mode_t mode) override {
        if (Fails("open", path)) return -1;
        const int fd = FileSystem::Open(path, flags, mode);
        if (fd >= 0) paths_[fd] = path;
        Note("open", path);
        return fd;
    }
    int Close(int fd) override {
        Note("close", paths_[fd]);
        return FileSystem::Close(fd);
    }
    ssize_t Read(int fd, void* buffer, size_t size) override {
        Note("read", paths_[fd]);
        if (Fails("read", paths_[fd])) return -1;
        return FileSystem::Read(fd, buffer, size);
    }
    ssize_t Write(int fd, const void* data, size_t size) override {
        Note("write", paths_[fd]);
        if (Fails("write", paths_[fd])) return -1;
        return FileSystem::Write(fd, data, size);
    }
    int Fsync(int fd) override {
        Note("fsync", paths_[fd]);
        return FileSystem::Fsync(fd);
    }
    int Ftruncate(int fd, off_t length) override {
        Note("ftruncate", paths_[fd]);
        return FileSystem::Ftruncate(fd, length);
    }
    int Fstat(int fd, struct stat* status) override {
        const int result = FileSystem::Fstat(fd, status);
        // Pretends that the new file belongs to someone else, so that the
        // old owner has to be given back.
        if (result == 0 && foreignTemporary_ && paths_[fd].find(".tmp-") != std::string::npos) {
            status->st_uid += 1;
        }
        return result;
    }
    int Fchown(int fd, uid_t owner, gid_t group) override {
        Note("fchown", paths_[fd]);
        if (Fails("fchown", paths_[fd])) return -1;
        return FileSystem::Fchown(fd, owner, group);
    }
    int Rename(const char* from, const char* to) override {
        Note("rename", from + std::string(" ") + to);
        if (Fails("rename", from)) return -1;
        return FileSystem::Rename(from, to);
    }
    int RenameNoReplace(const char* from, const char* to) override {
        Note("renamenoreplace", from + std::string(" ") + to);
        if (Fails("renamenoreplace", from)) return -1;
        return FileSystem::RenameNoReplace(from, to);
    }
    int Link(const char* from, const char* to) override {
        Note("link", from + std::string(" ") + to);
        return FileSystem::Link(from, to);
    }
    int Unlink(const char* path) override {
        Note("unlink", path);
        return FileSystem::Unlink(path);
    }
    bool ProcessIsGone(pid_t pid) override { return gone_.count(pid) != 0; }
    int64_t Now() override { return FixedNow; }

    // The call fails with error for every path that contains pathPart.
    void Fail(const std::string& call, const std::string& pathPart, int error) {
        failures_[call] = {pathPart, error};
    }
    void MarkGone(pid_t pid) { gone_[pid] = true; }
    void PretendForeignTemporary() { foreignTemporary_ = true; }

    // The calls of the given names, in order.
    std::vector<std::string> Calls(const std::vector<std::string>& names) const {
        std::vector<std::string> selected;
        for (const std::string& call : calls_) {
            for (const std::string& name : names) {
                if (call.compare(0, name.size() + 1, name + " ") == 0) selected.push_back(call);
            }
        }
        return selected;
    }

  private:
    void Note(const std::string& call, const std::string& what) {
        calls_.push_back(call + " " + what);
    }
    bool Fails(const std::string& call, const std::string& path) {
        const auto found = failures_.find(call);
        if (found == failures_.end() || path.find(found->second.first) == std::string::npos) {
            return false;
        }
        errno = found->second.second;
        return true;
    }

    std::map<int, std::string> paths_;
    std::vector<std::string> calls_;
    std::map<std::string, std::pair<std::string, int>> failures_;
    std::map<pid_t, bool> gone_;
    bool foreignTemporary_ = false;
};

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void Put(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A working directory of its own, in UTC, so that the stamps of kept copies
// are known.
class ConfigurationFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        previous_ = cwd;
        char pattern[] = "/tmp/brackenfold-file-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
        ASSERT_EQ(chdir(directory_.c_str()), 0);
        const char* tz = getenv("TZ");
        if (tz != nullptr) previousTz_ = tz;
        hadTz_ = tz != nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        ASSERT_EQ(chdir(previous_.c_str()), 0);
        EXPECT_EQ(system(("rm -rf '" + directory_ + "'").c_str()), 0);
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
        brackenfold::SystemFileSystem().ListDirectory(".", &names);
        std::sort(names.begin(), names.end());
        return names;
    }

    RecordingFileSystem files_;
    std::string directory_, previous_, previousTz_;
    bool hadTz_ = false;
};

ino_t InodeOf(const char* path) {
    struct stat status;
    return stat(path, &status) == 0 ? status.st_ino : 0;
}

TEST_F(ConfigurationFileTest, SaveWritesSyncsRenamesAndSyncsTheDirectoryInThatOrder) {
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "over an existing file" : "a new file");
        if (existing) Put("Brackenfold.xml", "old");
        RecordingFileSystem files;
        std::string error;
        ASSERT_TRUE(brackenfold::SaveFileText(files, SavedText, "Brackenfold.xml", &error))
            << error;
        EXPECT_EQ(Slurp("Brackenfold.xml"), SavedText);
        const std::vector<std::string> calls = files.Calls({"write", "fsync", "rename"});
        ASSERT_EQ(calls.size(), 4u);
        const std::string temporary = calls[0].substr(strlen("write "));
        EXPECT_TRUE(std::regex_match(
            temporary,
            std::regex("Brackenfold\\.xml\\.tmp-" + std::to_string(getpid()) + "-[A-Za-z0-9]{6}")))
            << temporary;
        EXPECT_EQ(calls[1], "fsync " + temporary);
        EXPECT_EQ(calls[2], "rename " + temporary + " Brackenfold.xml");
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
        files.Fail(c.call, ".tmp-", c.error);
        std::string error;
        EXPECT_FALSE(brackenfold::SaveFileText(files, SavedText, "Brackenfold.xml", &error));
        EXPECT_EQ(error, c.text);
        EXPECT_EQ(Slurp("Brackenfold.xml"), "old");
        EXPECT_EQ(Names(), std::vector<std::string>{"Brackenfold.xml"});
    }
}

// Where a rename would lose something, the file is written in place: same
// inode, no rename, the text whole.
TEST_F(ConfigurationFileTest, InPlaceWhereARenameWouldLoseLinksOrOwner) {
    struct Case {
        const char* what;
        std::function<void(RecordingFileSystem*)> prepare;
    };
    const Case cases[] = {
        {"a second hard link", [](RecordingFileSystem*) { link("Brackenfold.xml", "other.xml"); }},
        {"the directory refuses a new file",
         [](RecordingFileSystem* files) { files->Fail("open", ".tmp-", EACCES); }},
        {"the owner cannot be given back",
         [](RecordingFileSystem* files) {
             files->PretendForeignTemporary();
             files->Fail("fchown", ".tmp-", EPERM);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink("other.xml");
        Put("Brackenfold.xml", std::string(1000, 'x'));
        const ino_t inode = InodeOf("Brackenfold.xml");
        RecordingFileSystem files;
        c.prepare(&files);
        std::string error;
        ASSERT_TRUE(brackenfold::SaveFileText(files, SavedText, "Brackenfold.xml", &error))
            << error;
        EXPECT_EQ(Slurp("Brackenfold.xml"), SavedText) << "written over, then truncated";
        EXPECT_EQ(InodeOf("Brackenfold.xml"), inode);
        EXPECT_TRUE(files.Calls({"rename"}).empty());
        EXPECT_EQ(files.Calls({"write", "ftruncate", "fsync"}),
                  (std::vector<std::string>{"write Brackenfold.xml", "ftruncate Brackenfold.xml",
                                            "fsync Brackenfold.xml"}));
        for (const std::string& name : Names()) {
            EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
        }
        if (access("other.xml", F_OK) == 0) {
            EXPECT_EQ(Slurp("other.xml"), SavedText);
        }
    }
}

TEST_F(ConfigurationFileTest, NewFileModeIsTheUmasksAndOldBitsLoseSetuidSetgidSticky) {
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
    EXPECT_EQ(brackenfold::KeepUnloadableFile(files_, "Brackenfold.xml", &error),
              "Brackenfold.xml.unloadable-20240102-030405");
    Put("Brackenfold.xml", "second");
    EXPECT_EQ(brackenfold::KeepUnloadableFile(files_, "Brackenfold.xml", &error),
              "Brackenfold.xml.unloadable-20240102-030405-1");
    EXPECT_TRUE(files_.Calls({"link"}).empty()) << "RENAME_NOREPLACE works here";

    // A file system without RENAME_NOREPLACE: linked, then unlinked.
    RecordingFileSystem old;
    old.Fail("renamenoreplace", "Brackenfold.xml", EINVAL);
    Put("Brackenfold.xml", "third");
    EXPECT_EQ(brackenfold::KeepUnloadableFile(old, "Brackenfold.xml", &error),
              "Brackenfold.xml.unloadable-20240102-030405-2");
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
    Put("Brackenfold.xml.edited-20240102-030405", "older copy");
    EXPECT_EQ(brackenfold::KeepEditedCopy(files_, "Brackenfold.xml", "edited", original, &error),
              "Brackenfold.xml.edited-20240102-030405-1");
    EXPECT_EQ(Slurp("Brackenfold.xml.edited-20240102-030405"), "older copy");
    EXPECT_EQ(Slurp("Brackenfold.xml.edited-20240102-030405-1"), "edited");
    EXPECT_EQ(InodeOf("Brackenfold.xml"), inode);
    struct stat copy;
    ASSERT_EQ(stat("Brackenfold.xml.edited-20240102-030405-1", &copy), 0);
    EXPECT_EQ(copy.st_mode & 07777, 0640u);
}

TEST_F(ConfigurationFileTest, OnlyTemporaryFilesOfGoneProcessesOrOfThisOneAreRemoved) {
    const std::string self = std::to_string(getpid());
    const std::vector<std::string> kept = {
        "Brackenfold.xml.tmp-backup",     "Brackenfold.xml.tmp-Ab3dE9",
        "Brackenfold.xml.tmp-77-Ab3dE9",  "Brackenfold.xml.tmp-88-Ab3dE",
        "Brackenfold.xml.tmp-088-Ab3dE9", "Brackenfold.xml.tmp-88-Ab3dE9x",
        "Brackenfold.xml.tmp-88-Ab3d_9",  "Other.xml.tmp-88-Ab3dE9",
        "Brackenfold.xml.tmp--Ab3dE9",
    };
    const std::vector<std::string> removed = {"Brackenfold.xml.tmp-88-Ab3dE9",
                                              "Brackenfold.xml.tmp-" + self + "-zZ09aA"};
    for (const std::string& name : kept) Put(name, "x");
    for (const std::string& name : removed) Put(name, "x");
    files_.MarkGone(88);  // 77 is alive
    brackenfold::RemoveLeftoverTemporaryFiles(files_, "Brackenfold.xml");
    std::vector<std::string> expected = kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(), expected);
}

TEST_F(ConfigurationFileTest, LinksAreFollowedToTheirFinalTarget) {
    ASSERT_EQ(mkdir("a", 0755), 0);
    ASSERT_EQ(mkdir("b", 0755), 0);
    ASSERT_EQ(symlink("a/link", "Brackenfold.xml"), 0);
    ASSERT_EQ(symlink("../b/real.xml", "a/link"), 0);
    std::string target;
    int error = 0;
    ASSERT_TRUE(brackenfold::ResolveFinalTarget(files_, "Brackenfold.xml", &target, &error));
    EXPECT_EQ(target, "a/../b/real.xml") << "dangling: the target to create";
    ASSERT_TRUE(brackenfold::SaveFileText(files_, SavedText, "Brackenfold.xml", &target));
    EXPECT_EQ(Slurp("b/real.xml"), SavedText);
    const std::vector<std::string> calls = files_.Calls({"rename", "fsync"});
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2], "fsync a/../b") << "the target's directory is synced";

    // Links among the directories are the kernel's to follow.
    ASSERT_EQ(symlink((directory_ + "/b").c_str(), "up"), 0);
    ASSERT_EQ(symlink((directory_ + "/up/real.xml").c_str(), "absolute"), 0);
    ASSERT_TRUE(brackenfold::ResolveFinalTarget(files_, "absolute", &target, &error));
    EXPECT_EQ(target, directory_ + "/up/real.xml");

    ASSERT_EQ(symlink("loop2", "loop1"), 0);
    ASSERT_EQ(symlink("loop1", "loop2"), 0);
    EXPECT_FALSE(brackenfold::ResolveFinalTarget(files_, "loop1", &target, &error));
    EXPECT_EQ(error, ELOOP);
}

TEST_F(ConfigurationFileTest, ReadingTellsWhatItFound) {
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
        const FileReading reading = brackenfold::ReadRegularFile(files_, c.path, &document);
        EXPECT_EQ(reading.Result, c.outcome);
        EXPECT_EQ(reading.Fault, c.fault);
    }
    TiXmlDocument document;
    const FileReading good = brackenfold::ReadRegularFile(files_, "good", &document);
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
    const std::string longest =
        "<Kelm>" + std::string(TIXML_MAX_DOCUMENT_BYTES - 13, ' ') + "</Kelm>";
    Put("longest", longest);
    Put("longer", longest + " ");
    Put("growing", "<Kelm>");
    TiXmlDocument document;
    const FileReading accepted = brackenfold::ReadRegularFile(files_, "longest", &document);
    EXPECT_EQ(accepted.Result, FileReading::Loaded);
    EXPECT_EQ(accepted.Bytes, longest);

    const FileReading longer = brackenfold::ReadRegularFile(files_, "longer", &document);
    EXPECT_EQ(longer.Result, FileReading::Unparsable);
    EXPECT_EQ(longer.Fault, refusal);
    EXPECT_TRUE(longer.Bytes.empty());
    const std::vector<std::string> reads = files_.Calls({"read"});
    EXPECT_EQ(std::count(reads.begin(), reads.end(), "read longer"), 0);
    EXPECT_EQ(files_.Calls({"close"}).back(), "close longer");

    GrowingFileSystem growing;
    const FileReading grown = brackenfold::ReadRegularFile(growing, "growing", &document);
    EXPECT_EQ(grown.Result, FileReading::Unparsable);
    EXPECT_EQ(grown.Fault, refusal);
    EXPECT_TRUE(grown.Bytes.empty());
    EXPECT_GT(growing.appended + 6, static_cast<size_t>(TIXML_MAX_DOCUMENT_BYTES));
    EXPECT_LE(growing.appended, static_cast<size_t>(TIXML_MAX_DOCUMENT_BYTES) + 8192);
}

}  // namespace
}  // namespace brackenfold_test
