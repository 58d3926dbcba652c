// The configuration file stays the operator's, through the built module:
// special files and files that cannot be read are left alone and never
// replaced, saves follow symbolic links and keep owner, group, mode and hard
// links, leftovers of other processes stay, log records never reach the host
// under InstanceLock, and hand edits that a rewrite would drop are copied
// first. Cases that need another user run as root and drop to "nobody" in a
// child process.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <regex>

#include "configuration_texts.h"
#include "module_fixture.h"

namespace brackenfold_test {
namespace {

using namespace std::chrono_literals;

constexpr uid_t Nobody = 65534;
// How long a call on another thread may take before it counts as blocked:
// only a guard, far above what any working call needs.
constexpr auto BlockedAfter = 30s;

const char* const EmptyFile =
    "<?xml ?>\n"
    "<Kelm Delta=\"0\">\n"
    "    <SoftTriggers ID=\"2097152\" />\n"
    "    <TimeTriggers ID=\"2097152\" />\n"
    "</Kelm>\n";

const char* const DoorAndGateFile =
    "<?xml ?>\n"
    "<Kelm Delta=\"0\">\n"
    "    <SoftTriggers ID=\"2097152\">\n"
    "        <Input Number=\"1\" Name=\"Door\" />\n"
    "        <Input Number=\"7\" Name=\"Gate\" />\n"
    "    </SoftTriggers>\n"
    "    <TimeTriggers ID=\"2097152\" />\n"
    "</Kelm>\n";

const char* const GateFile =
    "<?xml ?>\n"
    "<Kelm Delta=\"0\">\n"
    "    <SoftTriggers ID=\"2097152\">\n"
    "        <Input Number=\"7\" Name=\"Gate\" />\n"
    "    </SoftTriggers>\n"
    "    <TimeTriggers ID=\"2097152\" />\n"
    "</Kelm>\n";

// A log record as the host receives it: quotes in the text come escaped.
std::string SkippedSave(const std::string& why) {
    return LogRecord("config save skipped: Brackenfold.xml is not replaced (" + why +
                     ") until an Open reads it");
}

struct stat StatusOf(const std::string& path) {
    struct stat status;
    memset(&status, 0, sizeof status);
    lstat(path.c_str(), &status);
    return status;
}

// Names in a directory other than the ones given.
std::vector<std::string> OtherNames(const std::string& directory,
                                    const std::vector<std::string>& expected) {
    std::vector<std::string> others;
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) return {"cannot list " + directory};
    while (dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (std::find(expected.begin(), expected.end(), name) == expected.end()) {
            others.push_back(name);
        }
    }
    closedir(listing);
    return others;
}

// The local stamps of the seconds from start to now, as kept copies use them.
std::vector<std::string> StampsSince(time_t start) {
    std::vector<std::string> stamps;
    for (time_t t = start; t <= time(nullptr); ++t) {
        struct tm local;
        localtime_r(&t, &local);
        char text[32];
        strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
        stamps.push_back(text);
    }
    return stamps;
}

// The name is "<base>.<kind>-YYYYMMDD-HHMMSS" or that with "-N", stamped
// within the seconds since start.
void ExpectKeptName(const std::string& name, const std::string& kind, time_t start) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(
        name, match,
        std::regex("Brackenfold\\.xml\\." + kind + "-([0-9]{8}-[0-9]{6})(-[1-9][0-9]*)?")))
        << name;
    const auto stamps = StampsSince(start);
    EXPECT_NE(std::find(stamps.begin(), stamps.end(), match[1].str()), stamps.end()) << name;
}

class OperatorFileTest : public ModuleTest {
  protected:
    // Runs body in a child process (as "nobody" when asked and running as
    // root) and expects it to end cleanly; the child's own EXPECT lines are
    // printed by it and make it exit with 1.
    void RunInChild(bool asNobody, const std::function<void()>& body) {
        fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (asNobody && geteuid() == 0) {
                if (setgroups(0, nullptr) != 0 || setresgid(Nobody, Nobody, Nobody) != 0 ||
                    setresuid(Nobody, Nobody, Nobody) != 0) {
                    fprintf(stderr, "cannot become nobody\n");
                    _exit(3);
                }
            }
            // Failures that the test had before the fork are not the child's.
            const testing::TestResult& result =
                *testing::UnitTest::GetInstance()->current_test_info()->result();
            const int before = result.total_part_count();
            body();
            bool failed = false;
            for (int i = before; i < result.total_part_count(); ++i) {
                failed = failed || result.GetTestPartResult(i).failed();
            }
            fflush(nullptr);
            _exit(failed ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "child failed, status " << status;
    }

    // UndefinedBehaviorSanitizer needs free descriptors the first time it checks
    // the dynamic type of an object: a sanitized child first runs Open on a FIFO
    // in the file's place, which goes through the same calls as an Open that
    // cannot read the file, and then puts the file back (same inode).
    void TakeFirstTypeChecksWhileDescriptorsAreFree() {
#if BRACKENFOLD_SANITIZED
        if (rename("Brackenfold.xml", "Brackenfold.xml.aside") != 0 ||
            mkfifo("Brackenfold.xml", 0600) != 0) {
            ADD_FAILURE() << "cannot put a FIFO in the file's place";
            return;
        }
        OpenReply reply;
        module_->Open(nullptr, &reply);
        unlink("Brackenfold.xml");
        if (rename("Brackenfold.xml.aside", "Brackenfold.xml") != 0) ADD_FAILURE() << "file lost";
        MessageRecorder::Instance().Clear();
#endif
    }

    // Opens on a thread of its own; a module that blocks in Open is given a
    // writer on a FIFO so that the test can end, and the test fails.
    void OpenWithoutBlocking() {
        std::promise<void> opened;
        std::future<void> done = opened.get_future();
        std::thread open([&] {
            CallOpen();
            opened.set_value();
        });
        if (done.wait_for(BlockedAfter) != std::future_status::ready) {
            ADD_FAILURE() << "Open blocked";
            const int fd = ::open("Brackenfold.xml", O_WRONLY | O_NONBLOCK);
            if (fd >= 0) close(fd);
        }
        open.join();
    }
};

// Points 1 and 9: a FIFO, a directory or a socket by the file's name.
TEST_F(OperatorFileTest, SpecialFilesAreNeitherReadNorReplaced) {
    struct Case {
        const char* kind;
        std::function<bool()> make;
        mode_t type;
    };
    const Case cases[] = {
        {"a FIFO", [] { return mkfifo("Brackenfold.xml", 0644) == 0; }, S_IFIFO},
        {"a directory", [] { return mkdir("Brackenfold.xml", 0755) == 0; }, S_IFDIR},
        {"a socket",
         [] {
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address;
             memset(&address, 0, sizeof address);
             address.sun_family = AF_UNIX;
             strcpy(address.sun_path, "Brackenfold.xml");
             const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
             close(fd);
             return ok;
         },
         S_IFSOCK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        LoadLibrary();
        ClearMessages();
        ASSERT_TRUE(c.make());
        CallLoad();
        OpenWithoutBlocking();
        std::vector<std::string> kinds;
        for (const RecordedMessage& m : Messages()) kinds.push_back(KindName(m));
        EXPECT_EQ(kinds, (std::vector<std::string>{"announcement", "configuration", "log", "log"}));
        EXPECT_EQ(LogTexts(),
                  (std::vector<std::string>{
                      LogRecord(std::string("config file Brackenfold.xml is ") + c.kind +
                                ", not a regular file: it is neither read nor "
                                "replaced"),
                      SkippedSave(std::string("it is ") + c.kind)}));
        ClearMessages();
        SendUpdate(AddGate);
        CallClose();
        ASSERT_EQ(Messages().size(), 1u) << "the skipped save is told once";
        EXPECT_EQ(KindName(Messages()[0]), "configuration");
        EXPECT_EQ(StatusOf("Brackenfold.xml").st_mode & S_IFMT, c.type);
        EXPECT_EQ(OtherNames(".", {"Brackenfold.xml"}), std::vector<std::string>{});
        if (c.type == S_IFDIR) {
            ASSERT_EQ(rmdir("Brackenfold.xml"), 0);
        } else {
            ASSERT_EQ(unlink("Brackenfold.xml"), 0);
        }
    }
}

// Point 9 after Open: the rename over a directory fails, is logged, and no
// temporary file stays.
TEST_F(OperatorFileTest, RenameOverADirectoryFailsAndLeavesNoTemporaryFile) {
    WriteFile("Brackenfold.xml", DoorFile);
    LoadAndOpen();
    ASSERT_EQ(unlink("Brackenfold.xml"), 0);
    ASSERT_EQ(mkdir("Brackenfold.xml", 0755), 0);
    SendUpdate(AddGate);
    EXPECT_EQ(LogTexts(), std::vector<std::string>{
                              LogRecord("config save error Brackenfold.xml: Is a directory")});
    EXPECT_TRUE(S_ISDIR(StatusOf("Brackenfold.xml").st_mode));
    EXPECT_EQ(OtherNames(".", {"Brackenfold.xml"}), std::vector<std::string>{});
    EXPECT_EQ(OtherNames("Brackenfold.xml", {}), std::vector<std::string>{});
}

// Point 2: a file that cannot be opened is left as it is until an Open reads
// it; the good file is neither renamed aside nor saved over.
TEST_F(OperatorFileTest, FileThatCannotBeReadIsLeftAndNotReplaced) {
    struct Case {
        const char* what;
        const char* reason;
        bool asNobody;
        std::function<void()> prepare;  // in the parent
        std::function<void()> exhaust;  // in the child, before Open
        std::function<void()> release;  // in the child, after Open
    };
    std::vector<int> fillers;
    const Case cases[] = {
        {"descriptors exhausted", "Too many open files", false, [] {},
         [&fillers] {
             struct rlimit limit;
             getrlimit(RLIMIT_NOFILE, &limit);
             limit.rlim_cur = 64;
             setrlimit(RLIMIT_NOFILE, &limit);
             const int base = open("/dev/null", O_RDONLY);
             for (int fd; (fd = dup(base)) >= 0;) fillers.push_back(fd);
         },
         [&fillers] {
             for (int fd : fillers) close(fd);
         }},
        {"permission denied", "Permission denied", true,
         [this] {
             ASSERT_EQ(chmod(directory_.c_str(), 0777), 0);
             ASSERT_EQ(chmod("Brackenfold.xml", 0), 0);
         },
         [] {}, [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile("Brackenfold.xml", DoorFile);
        c.prepare();
        const struct stat before = StatusOf("Brackenfold.xml");
        RunInChild(c.asNobody, [&] {
            if (c.asNobody && access("Brackenfold.xml", R_OK) == 0) {
                printf("skipped: the file stays readable to this user\n");
                return;
            }
            CallLoad();
            TakeFirstTypeChecksWhileDescriptorsAreFree();
            c.exhaust();
            CallOpen();
            c.release();
            const std::string why = std::string("it cannot be read: ") + c.reason;
            EXPECT_EQ(LogTexts(),
                      (std::vector<std::string>{
                          LogRecord(std::string("config file Brackenfold.xml cannot be read (") +
                                    c.reason + "): it is left as it is"),
                          SkippedSave(why)}));
            ClearMessages();
            SendUpdate(AddGate);
            CallClose();
            EXPECT_TRUE(LogTexts().empty());
            EXPECT_EQ(OtherNames(".", {"Brackenfold.xml"}), std::vector<std::string>{});
        });
        const struct stat after = StatusOf("Brackenfold.xml");
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_mtime, before.st_mtime);
        ASSERT_EQ(chmod("Brackenfold.xml", 0644), 0);
        EXPECT_EQ(ConfigurationFile(), DoorFile);
    }

    // An Open that reads the file again ends the hold: saves resume.
    RunInChild(false, [&] {
        CallLoad();
        TakeFirstTypeChecksWhileDescriptorsAreFree();
        struct rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &limit);
        std::vector<int> held;
        const int base = open("/dev/null", O_RDONLY);
        for (int fd; (fd = dup(base)) >= 0;) held.push_back(fd);
        CallOpen();
        for (int fd : held) close(fd);
        SendUpdate(AddGate);
        EXPECT_EQ(ConfigurationFile(), DoorFile);
        ClearMessages();
        CallOpen();
        EXPECT_TRUE(LogTexts().empty());
        EXPECT_EQ(ConfigurationFile(), DoorAndGateFile);
    });
}

// Point 3: saves go to the link's final target; links stay links.
TEST_F(OperatorFileTest, SymbolicLinksStayAndTheirTargetIsSaved) {
    ASSERT_EQ(mkdir("conf", 0755), 0);
    ASSERT_EQ(mkdir("a", 0755), 0);
    ASSERT_EQ(mkdir("b", 0755), 0);
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> links;  // name, link text
        std::string target;
        bool exists;
    };
    const Case cases[] = {
        {"into a folder", {{"Brackenfold.xml", "conf/real.xml"}}, "conf/real.xml", true},
        {"a relative chain",
         {{"Brackenfold.xml", "a/link"}, {"a/link", "../b/real.xml"}},
         "b/real.xml",
         true},
        {"absolute", {{"Brackenfold.xml", directory_ + "/conf/abs.xml"}}, "conf/abs.xml", true},
        {"dangling", {{"Brackenfold.xml", "conf/new.xml"}}, "conf/new.xml", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoadLibrary();
        for (const auto& [name, text] : c.links) {
            unlink(name.c_str());
            ASSERT_EQ(symlink(text.c_str(), name.c_str()), 0);
        }
        if (c.exists) WriteFile(c.target, DoorFile);
        LoadAndOpen();
        EXPECT_EQ(ReadFile(c.target), c.exists ? DoorFile : EmptyFile);
        SendUpdate(AddGate);
        EXPECT_TRUE(LogTexts().empty());
        for (const auto& [name, text] : c.links) {
            ASSERT_TRUE(S_ISLNK(StatusOf(name).st_mode)) << name;
            char buffer[4096];
            const ssize_t length = readlink(name.c_str(), buffer, sizeof buffer);
            EXPECT_EQ(std::string(buffer, length > 0 ? length : 0), text);
        }
        EXPECT_EQ(ReadFile(c.target), c.exists ? DoorAndGateFile : GateFile);
        for (const char* folder : {".", "conf", "a", "b"}) {
            for (const std::string& name : OtherNames(folder, {})) {
                EXPECT_EQ(name.find(".tmp-"), std::string::npos) << folder << "/" << name;
            }
        }
        unlink(c.target.c_str());
    }

    // A loop cannot be followed: logged, and the links are left alone.
    LoadLibrary();
    ClearMessages();
    unlink("Brackenfold.xml");
    ASSERT_EQ(symlink("loop1", "Brackenfold.xml"), 0);
    ASSERT_EQ(symlink("loop2", "loop1"), 0);
    ASSERT_EQ(symlink("loop1", "loop2"), 0);
    CallLoad();
    CallOpen();
    EXPECT_EQ(LogTexts(),
              (std::vector<std::string>{
                  LogRecord("config file Brackenfold.xml cannot be read (Too many levels of "
                            "symbolic links): it is left as it is"),
                  SkippedSave("it cannot be read: Too many levels of symbolic links")}));
    for (const char* name : {"Brackenfold.xml", "loop1", "loop2"}) {
        EXPECT_TRUE(S_ISLNK(StatusOf(name).st_mode)) << name;
    }
}

// A link that another user planted in a directory they may write is never
// followed, whatever the directory's mode: a root host neither renames a
// root-only file aside and replaces it, nor rewrites another XML file, nor
// creates a file through a dangling link where only root may. The
// operator's own link keeps working.
TEST_F(OperatorFileTest, LinksPlantedByAnotherUserAreNotFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "planting a link as another user needs root";
    ASSERT_EQ(chmod(directory_.c_str(), 01777), 0);  // sticky and world-writable, as /tmp
    ASSERT_EQ(mkdir("vault", 0700), 0);
    WriteFile("vault/secret", "root only\n");
    ASSERT_EQ(chmod("vault/secret", 0600), 0);
    WriteFile("vault/other.xml", DoorFile);
    struct Case {
        const char* what;
        std::string target;
    };
    const Case cases[] = {
        {"a root-only file", directory_ + "/vault/secret"},
        {"another XML file", directory_ + "/vault/other.xml"},
        {"a dangling link into a root-only directory", directory_ + "/vault/new.xml"},
    };
    const std::string refused =
        "config file Brackenfold.xml: the symbolic link Brackenfold.xml belongs to user 65534, "
        "not to the effective user 0, to root or to the owner of its directory (user 0): it is "
        "not followed; it is left as it is";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> before = OtherNames("vault", {});
        const struct stat secret = StatusOf("vault/secret");
        LoadLibrary();
        ClearMessages();
        ASSERT_EQ(symlink(c.target.c_str(), "Brackenfold.xml"), 0);
        ASSERT_EQ(lchown("Brackenfold.xml", Nobody, Nobody), 0);
        CallLoad();
        CallOpen();
        SendUpdate(AddGate);
        CallClose();
        EXPECT_EQ(LogTexts(), (std::vector<std::string>{
                                  LogRecord(refused),
                                  SkippedSave("a symbolic link of another user is not followed")}));
        EXPECT_TRUE(S_ISLNK(StatusOf("Brackenfold.xml").st_mode));
        EXPECT_EQ(OtherNames("vault", {}), before);
        EXPECT_EQ(ReadFile("vault/secret"), "root only\n");
        EXPECT_EQ(StatusOf("vault/secret").st_ino, secret.st_ino);
        EXPECT_EQ(StatusOf("vault/secret").st_mode & 07777, 0600u);
        EXPECT_EQ(ReadFile("vault/other.xml"), DoorFile);
        EXPECT_EQ(OtherNames(".", {"Brackenfold.xml", "vault"}), std::vector<std::string>{});
        ASSERT_EQ(unlink("Brackenfold.xml"), 0);
    }

    // The operator's own link, in the same directory, is followed.
    LoadLibrary();
    ClearMessages();
    ASSERT_EQ(symlink((directory_ + "/vault/other.xml").c_str(), "Brackenfold.xml"), 0);
    CallLoad();
    CallOpen();
    SendUpdate(AddGate);
    EXPECT_TRUE(LogTexts().empty());
    EXPECT_EQ(ReadFile("vault/other.xml"), DoorAndGateFile);
    ASSERT_EQ(chmod(directory_.c_str(), 0700), 0);
}

// Point 4: a second hard link sees every save; another owner and group stay.
TEST_F(OperatorFileTest, HardLinksOwnerAndGroupAreKept) {
    WriteFile("Brackenfold.xml", DoorFile);
    ASSERT_EQ(link("Brackenfold.xml", "second-name.xml"), 0);
    LoadAndOpen();
    SendUpdate(AddGate);
    EXPECT_EQ(ReadFile("second-name.xml"), DoorAndGateFile);
    EXPECT_EQ(StatusOf("second-name.xml").st_ino, StatusOf("Brackenfold.xml").st_ino);
    EXPECT_EQ(OtherNames(".", {"Brackenfold.xml", "second-name.xml"}), std::vector<std::string>{});
    ASSERT_EQ(unlink("second-name.xml"), 0);

    if (geteuid() != 0) GTEST_SKIP() << "giving the file to another user needs root";
    ASSERT_EQ(chown("Brackenfold.xml", 12345, 23456), 0);
    ASSERT_EQ(chmod("Brackenfold.xml", 0640), 0);
    SendUpdate(
        "<Kelm Delta=\"1\"><SoftTriggers ID=\"2097152\"><Input Number=\"7\" Delete=\"1\" "
        "/></SoftTriggers></Kelm>");
    const struct stat status = StatusOf("Brackenfold.xml");
    EXPECT_EQ(status.st_uid, 12345u);
    EXPECT_EQ(status.st_gid, 23456u);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(ConfigurationFile(), DoorFile);
}

// Point 4, where the owner cannot be given back to a new file: the file is
// written in place and stays root's.
TEST_F(OperatorFileTest, OwnerThatCannotBeRestoredIsKeptByWritingInPlace) {
    if (geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to make";
    ASSERT_EQ(chmod(directory_.c_str(), 0777), 0);
    WriteFile("Brackenfold.xml", DoorFile);
    ASSERT_EQ(chmod("Brackenfold.xml", 0666), 0);
    const struct stat before = StatusOf("Brackenfold.xml");
    RunInChild(true, [&] {
        LoadAndOpen();
        SendUpdate(AddGate);
        EXPECT_TRUE(LogTexts().empty());
    });
    const struct stat after = StatusOf("Brackenfold.xml");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(ConfigurationFile(), DoorAndGateFile);
    EXPECT_EQ(OtherNames(".", {"Brackenfold.xml"}), std::vector<std::string>{});
}

// Point 5: a new file gets 0666 less the umask; an old one keeps its bits
// & 0777, also through a link.
TEST_F(OperatorFileTest, ModesFollowTheUmaskAndNeverKeepSetuidSetgidOrSticky) {
    const mode_t previous = umask(022);
    for (const mode_t mask : {077, 022, 002, 0}) {
        SCOPED_TRACE(mask);
        unlink("Brackenfold.xml");
        LoadLibrary();
        umask(mask);
        LoadAndOpen();
        EXPECT_EQ(StatusOf("Brackenfold.xml").st_mode & 07777, 0666u & ~mask);
    }
    umask(022);
    ASSERT_EQ(mkdir("conf", 0755), 0);
    WriteFile("conf/real.xml", DoorFile);
    ASSERT_EQ(symlink("conf/real.xml", "linked.xml"), 0);
    for (const auto& [path, mode, saved] :
         std::vector<std::tuple<std::string, mode_t, mode_t>>{{"Brackenfold.xml", 04777, 0777},
                                                              {"Brackenfold.xml", 01640, 0640},
                                                              {"Brackenfold.xml", 0604, 0604},
                                                              {"conf/real.xml", 06755, 0755}}) {
        SCOPED_TRACE(path + " " + std::to_string(mode));
        if (path != "Brackenfold.xml") {
            ASSERT_EQ(unlink("Brackenfold.xml"), 0);
            ASSERT_EQ(rename("linked.xml", "Brackenfold.xml"), 0);
        }
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        SendUpdate(AddGate);
        EXPECT_EQ(StatusOf(path).st_mode & 07777, saved);
        SendUpdate(
            "<Kelm Delta=\"1\"><SoftTriggers ID=\"2097152\"><Input Number=\"7\" "
            "Delete=\"1\" /></SoftTriggers></Kelm>");
    }
    EXPECT_TRUE(S_ISLNK(StatusOf("Brackenfold.xml").st_mode));
    umask(previous);
}

// Point 6: a directory that refuses new files, holding a file that may be
// written: the save writes the file in place.
TEST_F(OperatorFileTest, WritableFileInAReadOnlyDirectoryIsWrittenInPlace) {
    WriteFile("Brackenfold.xml", DoorFile);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chmod(directory_.c_str(), 0755), 0);
        ASSERT_EQ(chown("Brackenfold.xml", Nobody, Nobody), 0);
    } else {
        ASSERT_EQ(chmod(directory_.c_str(), 0555), 0);
    }
    const ino_t inode = StatusOf("Brackenfold.xml").st_ino;
    RunInChild(true, [&] {
        CallLoad();
        CallOpen();
        // No journal is possible there: the first save of the load says so.
        EXPECT_EQ(LogTexts(), std::vector<std::string>{LogRecord(
                                  "config file Brackenfold.xml is written in place without a "
                                  "journal, since its directory refuses new files: a crash "
                                  "during a save leaves it unloadable")});
        ClearMessages();
        SendUpdate(AddGate);
        EXPECT_TRUE(LogTexts().empty());
        EXPECT_EQ(ConfigurationFile(), DoorAndGateFile);
    });
    ASSERT_EQ(chmod(directory_.c_str(), 0700), 0);
    EXPECT_EQ(StatusOf("Brackenfold.xml").st_ino, inode);
    EXPECT_EQ(ConfigurationFile(), DoorAndGateFile);
    EXPECT_EQ(OtherNames(".", {"Brackenfold.xml"}), std::vector<std::string>{});
}

// Point 7: only temporary files of this module that nobody holds locked are
// removed, whatever the pid in their name: a host in another pid namespace
// has pids that mean nothing here. The child plays such a host: it holds
// the locks of two saves in flight, one named with a pid that is gone here.
TEST_F(OperatorFileTest, OpenRemovesOnlyTemporaryFilesThatNoSaveHolds) {
    const pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const std::string dead = std::to_string(gone), self = std::to_string(getpid());
    const std::vector<std::string> inFlight = {"Brackenfold.xml.tmp-" + dead + "-InFl1t",
                                               "Brackenfold.xml.tmp-" + self + "-InFl2t"};
    const std::vector<std::string> kept = {
        "Brackenfold.xml",
        "Brackenfold.xml.tmp-backup",
        "Brackenfold.xml.tmp-Ab3dE9",
        "Brackenfold.xml.tmp-" + dead + "-Ab3dE",
        "Brackenfold.xml.tmp-0" + dead + "-Ab3dE9",
        "Other.xml.tmp-" + dead + "-Ab3dE9",
        inFlight[0],
        inFlight[1],
    };
    WriteFile("Brackenfold.xml", DoorFile);
    for (const std::string& name : kept) {
        if (name != "Brackenfold.xml") WriteFile(name, "<?xml ?>\n<Kelm Del");
    }
    // Leftovers: nobody holds them, whoever's pid they carry.
    WriteFile("Brackenfold.xml.tmp-" + dead + "-Ab3dE9", "<?xml ?>\n<Kelm Del");
    WriteFile("Brackenfold.xml.tmp-" + self + "-x0Y1z2", "<?xml ?>\n<Kelm Del");

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    fflush(nullptr);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        close(ready[0]);
        for (const std::string& name : inFlight) {
            const int fd = open(name.c_str(), O_RDWR);
            struct flock lock;
            memset(&lock, 0, sizeof lock);
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            if (fd < 0 || fcntl(fd, F_OFD_SETLK, &lock) != 0) _exit(1);
        }
        if (write(ready[1], "r", 1) != 1) _exit(2);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the holder could not lock its files";
    close(ready[0]);
    LoadAndOpen();
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(OtherNames(".", kept), std::vector<std::string>{});
    for (const std::string& name : kept) EXPECT_TRUE(FileExists(name)) << name;
    EXPECT_EQ(ConfigurationFile(), DoorFile);
}

// Point 8: the log records of Open, of an update and of Close reach a host
// whose callback waits for a thread that calls Write.
std::function<int32_t(const WriteRequest&)> WriteThroughModule;

TEST_F(OperatorFileTest, LogRecordsArriveWithoutTheLock) {
    std::mutex mutex;
    std::vector<std::string> blocked;
    std::vector<std::thread> stuck;
    WriteThroughModule = [this](const WriteRequest& request) {
        WriteReply reply;
        return module_->Write(const_cast<WriteRequest*>(&request), &reply);
    };
    MessageRecorder::Instance().SetListener([&](const RecordedMessage& message) {
        if (message.Kind != 64) return;
        // An alarm takes InstanceLock, even for a number that is not configured.
        auto finished = std::make_shared<std::promise<void>>();
        std::future<void> done = finished->get_future();
        std::thread writer([finished] {
            static const std::string alarm =
                "<Kelm><SoftTriggers ID=\"2097152\"><Input Number=\"99\" Alarm=\"1\" "
                "/></SoftTriggers></Kelm>";
            WriteRequest request;
            memset(&request, 0, sizeof request);
            request.Data = alarm.data();
            request.Length = static_cast<uint32_t>(alarm.size());
            request.SenderId = 1;
            WriteThroughModule(request);
            finished->set_value();
        });
        std::lock_guard<std::mutex> lock(mutex);
        if (done.wait_for(BlockedAfter) == std::future_status::ready) {
            writer.join();
        } else {
            blocked.push_back(message.Text);
            stuck.push_back(std::move(writer));
        }
    });
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit tiny = old;
    tiny.rlim_cur = 16;

    WriteFile("Brackenfold.xml", "<Kelm><SoftTriggers");  // does not load: kept aside at Open
    CallLoad();
    CallOpen();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    SendUpdate(AddGate);  // the save fails after an update
    CallClose();          // and at Close
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    const auto logs = LogTexts();
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_NE(logs[0].find("does not load"), std::string::npos);
    EXPECT_EQ(logs[1], LogRecord("config save error Brackenfold.xml: File too large"));
    EXPECT_EQ(logs[2], logs[1]);
    for (std::thread& thread : stuck) thread.join();
    MessageRecorder::Instance().SetListener(nullptr);
    EXPECT_EQ(blocked, std::vector<std::string>{}) << "delivered while InstanceLock was held";
}

// Point 10: hand edits that the rewrite drops are copied first and logged.
TEST_F(OperatorFileTest, HandEditsAreKeptBeforeTheRewrite) {
    struct Case {
        const char* what;
        std::string file;
        std::string record;  // after "hand edits kept as NAME; the rewrite drops "
    };
    const std::string head = "<?xml ?>\n<Kelm Delta=\"0\">\n";
    const std::string door = "        <Input Number=\"1\" Name=\"Door\" />\n";
    const std::string tail = "    <TimeTriggers ID=\"2097152\" />\n</Kelm>\n";
    const Case cases[] = {
        {"a misspelt section",
         head + "    <Softtriggers ID=\"2097152\">\n" + door + "    </Softtriggers>\n" + tail,
         "1 of them, the first at row 3 column 5: \"Softtriggers\" ID=\"2097152\": not "
         "\"SoftTriggers\" or \"TimeTriggers\" (names are compared exactly): ignored"},
        {"an Input with Numbr, an unknown attribute and a comment",
         head + "    <SoftTriggers ID=\"2097152\">\n" + door +
             "        <Input Numbr=\"2\" Name=\"Yard\" />\n"
             "        <Input Number=\"3\" Name=\"Gate\" Colour=\"red\" />\n"
             "        <!-- the back door is 4 -->\n"
             "    </SoftTriggers>\n" +
             tail,
         "3 of them, the first at row 5 column 9: \"Input\": no integer \"Number\": the "
         "\"Input\" is skipped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : FilesStartingWith("Brackenfold.xml.edited-")) {
            unlink(name.c_str());
        }
        LoadLibrary();
        ClearMessages();
        WriteFile("Brackenfold.xml", c.file);
        const time_t start = time(nullptr);
        CallLoad();
        CallOpen();
        const auto copies = FilesStartingWith("Brackenfold.xml.edited-");
        ASSERT_EQ(copies.size(), 1u);
        ExpectKeptName(copies[0], "edited", start);
        EXPECT_EQ(ReadFile(copies[0]), c.file);
        EXPECT_EQ(LogTexts(), std::vector<std::string>{
                                  LogRecord("config file Brackenfold.xml: hand edits kept as " +
                                            copies[0] + "; the rewrite drops " + c.record)});
        EXPECT_EQ(ConfigurationFile().find("Softtriggers"), std::string::npos);
    }

    // Formatting and an applied deletion drop nothing: no copy, no record.
    for (const std::string& file :
         {std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Kelm Delta=\"3\">\r\n\t"
                      "<SoftTriggers ID=\"2097152\"><Input Name='Door' Number=\"1\"/>"
                      "<Input Number=\"2\" Name=\"Yard\"/><Input Number=\"2\" "
                      "Delete=\"1\"/></SoftTriggers>\r\n</Kelm>"),
          std::string(DoorFile)}) {
        for (const std::string& name : FilesStartingWith("Brackenfold.xml.edited-")) {
            unlink(name.c_str());
        }
        LoadLibrary();
        ClearMessages();
        WriteFile("Brackenfold.xml", file);
        CallLoad();
        CallOpen();
        EXPECT_TRUE(FilesStartingWith("Brackenfold.xml.edited-").empty()) << file;
        EXPECT_TRUE(LogTexts().empty()) << file;
        EXPECT_EQ(ConfigurationFile(), DoorFile);
    }

    // Edits found twice within a second keep both copies.
    const time_t start = time(nullptr);
    for (int round = 0; round < 2; ++round) {
        LoadLibrary();
        WriteFile("Brackenfold.xml", head + "<!-- round " + std::to_string(round) + " -->" + tail);
        CallLoad();
        CallOpen();
    }
    const auto copies = FilesStartingWith("Brackenfold.xml.edited-");
    ASSERT_EQ(copies.size(), 2u);
    for (const std::string& name : copies) ExpectKeptName(name, "edited", start);
    EXPECT_NE(ReadFile(copies[0]), ReadFile(copies[1]));
}

// A hand-edited file that this host may not rewrite is found again at every
// Open: its edits are copied once, not once per Open.
TEST_F(OperatorFileTest, UnchangedHandEditsAreCopiedOnce) {
    if (geteuid() != 0) GTEST_SKIP() << "a file the host may not rewrite needs another user";
    ASSERT_EQ(chmod(directory_.c_str(), 0777), 0);
    const std::string edited = std::string(DoorFile) + "<!-- the operator's note -->\n";
    WriteFile("Brackenfold.xml", edited);
    ASSERT_EQ(chmod("Brackenfold.xml", 0644), 0);
    RunInChild(true, [&] {
        CallLoad();
        std::vector<std::string> records;
        for (int open = 0; open < 3; ++open) {
            ClearMessages();
            CallOpen();
            const auto logs = LogTexts();
            ASSERT_EQ(logs.size(), 2u) << "the copy's record and the failed save's";
            records.push_back(logs[0]);
        }
        const auto copies = FilesStartingWith("Brackenfold.xml.edited-");
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(ReadFile(copies[0]), edited);
        for (const std::string& record : records) {
            EXPECT_NE(record.find("hand edits kept as " + copies[0] + ";"), std::string::npos)
                << record;
        }
    });
    EXPECT_EQ(ConfigurationFile(), edited);
    ASSERT_EQ(chmod(directory_.c_str(), 0700), 0);
}

TEST_F(OperatorFileTest, UnloadableCopyNameMatchesItsPattern) {
    const time_t start = time(nullptr);
    WriteFile("Brackenfold.xml", "<Kelm");
    CallLoad();
    CallOpen();
    const auto kept = FilesStartingWith("Brackenfold.xml.unloadable-");
    ASSERT_EQ(kept.size(), 1u);
    ExpectKeptName(kept[0], "unloadable", start);
    EXPECT_EQ(ReadFile(kept[0]), "<Kelm");
}

}  // namespace
}  // namespace brackenfold_test
