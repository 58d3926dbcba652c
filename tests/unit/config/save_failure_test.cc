// A save written in place that the disk cannot take: the system's reason
// reaches the log text, and the old file keeps its text, for each of the
// reasons that make a save write in place.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/configuration_file.h"
#include "config/file_system.h"
#include "tests/temporary_folder.h"

namespace brackenfold_test {
namespace {

using brackenfold::FileSystem;

// The real calls, but writes to the configuration file itself fail with
// ENOSPC, and the calls that send a save in place fail as a test asks.
class FullDiskFileSystem : public FileSystem {
  public:
    // Every file of the test lies in the working directory: a name is its path.
    int OpenAt(int directory, const char* name, int flags, mode_t mode) override {
        if (refuseTemporary_ && IsTemporary(name)) {
            errno = EACCES;
            return -1;
        }
        const int fd = FileSystem::OpenAt(directory, name, flags, mode);
        if (fd >= 0) paths_[fd] = name;
        return fd;
    }
    int Close(int fd) override {
        paths_.erase(fd);
        return FileSystem::Close(fd);
    }
    ssize_t Write(int fd, const void* data, size_t size) override {
        if (paths_[fd] == "Brackenfold.xml") {
            errno = ENOSPC;
            return -1;
        }
        return FileSystem::Write(fd, data, size);
    }
    int Fstat(int fd, struct stat* status) override {
        const int result = FileSystem::Fstat(fd, status);
        if (result == 0 && foreignTemporary_ && IsTemporary(paths_[fd])) status->st_uid += 1;
        return result;
    }
    int Fchown(int fd, uid_t owner, gid_t group) override {
        if (foreignTemporary_ && IsTemporary(paths_[fd])) {
            errno = EPERM;
            return -1;
        }
        return FileSystem::Fchown(fd, owner, group);
    }

    // The directory refuses a new file.
    void RefuseTemporary() { refuseTemporary_ = true; }
    // The new file belongs to someone else, and the old owner cannot be
    // given to it.
    void PretendForeignTemporary() { foreignTemporary_ = true; }

  private:
    static bool IsTemporary(const std::string& path) {
        return path.find(".tmp-") != std::string::npos;
    }

    std::map<int, std::string> paths_;
    bool refuseTemporary_ = false;
    bool foreignTemporary_ = false;
};

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

class SaveFailureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        previous_ = cwd;
        directory_ = brackenfold_tests::MakeTemporaryFolder("brackenfold-save");
        ASSERT_FALSE(directory_.empty());
        ASSERT_EQ(chdir(directory_.c_str()), 0);
    }
    void TearDown() override {
        ASSERT_EQ(chdir(previous_.c_str()), 0);
        EXPECT_EQ(system(("rm -rf '" + directory_ + "'").c_str()), 0);
    }

    std::string directory_, previous_;
};

TEST_F(SaveFailureTest, FullDiskInPlaceGivesTheSystemsReasonAndKeepsTheOldText) {
    struct Case {
        const char* what;
        std::function<void(FullDiskFileSystem*)> prepare;
    };
    const Case cases[] = {
        {"a second hard link",
         [](FullDiskFileSystem*) { ASSERT_EQ(link("Brackenfold.xml", "other.xml"), 0); }},
        {"the directory refuses a new file",
         [](FullDiskFileSystem* files) { files->RefuseTemporary(); }},
        {"the owner cannot be given back",
         [](FullDiskFileSystem* files) { files->PretendForeignTemporary(); }},
    };
    const std::string old = "<?xml ?>\n<Kelm Delta=\"0\">\n    <SoftTriggers ID=\"2097152\" />\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink("other.xml");
        std::ofstream("Brackenfold.xml", std::ios::binary | std::ios::trunc) << old;
        struct stat before;
        ASSERT_EQ(stat("Brackenfold.xml", &before), 0);
        FullDiskFileSystem files;
        c.prepare(&files);
        std::string error;
        EXPECT_FALSE(brackenfold::SaveFileText(files, "<?xml ?>\n<Kelm Delta=\"0\" />\n",
                                               "Brackenfold.xml", &error));
        EXPECT_EQ(error, "No space left on device (written in place)");
        EXPECT_EQ(Slurp("Brackenfold.xml"), old);
        struct stat after;
        ASSERT_EQ(stat("Brackenfold.xml", &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "written in place, not renamed";
        std::vector<std::string> names;
        ASSERT_TRUE(brackenfold::SystemFileSystem().ListDirectory(AT_FDCWD, &names));
        for (const std::string& name : names) {
            EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
        }
    }
}

}  // namespace
}  // namespace brackenfold_test
