// The glibc 2.17 stand-ins for newer C library interfaces, beside the
// originals of the C library that this machine runs.
#include "port/glibc_compat.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "tests/temporary_folder.h"

namespace brackenfold {
namespace {

// This has static storage and is writable, so its address lies in the program's data segment
// rather than its code; the lookup must find the same object from either.
int dataInTheTestProgram = 1;

#if DLFO_STRUCT_HAS_EH_DBASE
// The linker defines this symbol as the global offset table of the object being linked, so here it
// names the test program's own table and no other object's.
extern "C" char _GLOBAL_OFFSET_TABLE_[];
#endif

TEST(GlibcCompatTest, FindObjectOfAddressAgreesWithTheCLibrary) {
    int onTheStack = 0;
    std::unique_ptr<int> onTheHeap(new int(0));
    struct Case {
        const char* what;
        const void* address;
    } cases[] = {
        {"code of the test program", reinterpret_cast<const void*>(&FindObjectOfAddress)},
        {"data of the test program", &dataInTheTestProgram},
        {"code of the C library", dlsym(RTLD_DEFAULT, "strlen")},
        {"code of the C++ runtime", reinterpret_cast<const void*>(&std::terminate)},
        {"the vDSO", reinterpret_cast<const void*>(getauxval(AT_SYSINFO_EHDR))},
        {"the stack", &onTheStack},
        {"the heap", onTheHeap.get()},
        {"null", nullptr},
    };
    // Counting the hits keeps the test from passing when both lookups merely fail alike: program
    // code, program data, C library and C++ runtime make 4, and the vDSO a fifth.
    int found = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        void* address = const_cast<void*>(c.address);
        struct dl_find_object expected, actual;
        memset(&expected, 0, sizeof expected);
        // The filler differs from the zeros in expected, so a field left unwritten cannot match by
        // chance.
        memset(&actual, 0xA5, sizeof actual);
        const int result = _dl_find_object(address, &expected);
        ASSERT_EQ(FindObjectOfAddress(address, &actual), result);
        if (result != 0) {
            const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&actual);
            // A failed lookup must leave the caller's structure untouched, down to the last byte
            // of the filler.
            for (size_t i = 0; i < sizeof actual; ++i) ASSERT_EQ(bytes[i], 0xA5) << "byte " << i;
            continue;
        }
        ++found;
        EXPECT_EQ(actual.dlfo_map_start, expected.dlfo_map_start);
        EXPECT_EQ(actual.dlfo_map_end, expected.dlfo_map_end);
        EXPECT_EQ(actual.dlfo_eh_frame, expected.dlfo_eh_frame);
        EXPECT_NE(actual.dlfo_eh_frame, nullptr);
        // The mapping is half open: its start may equal the address, while its end lies past it.
        EXPECT_LE(actual.dlfo_map_start, address);
        EXPECT_GT(actual.dlfo_map_end, address);
#if DLFO_STRUCT_HAS_EH_DBASE
        // The base of DW_EH_PE_datarel on i386 is the object's GOT, the value
        // of DT_PLTGOT, as the unwinder's own dl_iterate_phdr path takes it;
        // glibc 2.36 gives the address of the DT_PLTGOT entry instead, so
        // its value is no reference here. The vDSO has no DT_PLTGOT.
        if (actual.dlfo_eh_dbase != nullptr) {
            EXPECT_GE(actual.dlfo_eh_dbase, actual.dlfo_map_start);
            EXPECT_LT(actual.dlfo_eh_dbase, actual.dlfo_map_end);
        }
        if (address == &dataInTheTestProgram) {
            EXPECT_EQ(actual.dlfo_eh_dbase, static_cast<void*>(_GLOBAL_OFFSET_TABLE_));
        }
#endif
    }
    // qemu-i386 gives its programs no vDSO.
    EXPECT_EQ(found, getauxval(AT_SYSINFO_EHDR) != 0 ? 5 : 4);
}

// Gives each test its own file of five bytes with mode 0640, open as fd_ and named by path_.
class StatTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = brackenfold_tests::TemporaryPattern("brackenfold-stat");
        // mkstemp writes the final name into the pattern itself, so it needs a mutable buffer, and
        // path_ is taken from it only afterwards.
        fd_ = mkstemp(&pattern[0]);
        ASSERT_GE(fd_, 0);
        path_ = pattern;
        ASSERT_EQ(write(fd_, "12345", 5), 5);
        // mkstemp creates the file with mode 0600; fchmod sets the wanted bits whatever the umask
        // is.
        ASSERT_EQ(fchmod(fd_, 0640), 0);
    }
    void TearDown() override {
        if (fd_ >= 0) close(fd_);
        unlink(path_.c_str());
    }

    // Compares field by field, so padding in the structure plays no part. The access time is left
    // out.
    static void ExpectSame(const struct stat64& actual, const struct stat64& expected) {
        EXPECT_EQ(actual.st_dev, expected.st_dev);
        EXPECT_EQ(actual.st_ino, expected.st_ino);
        EXPECT_EQ(actual.st_mode, expected.st_mode);
        EXPECT_EQ(actual.st_nlink, expected.st_nlink);
        EXPECT_EQ(actual.st_uid, expected.st_uid);
        EXPECT_EQ(actual.st_size, expected.st_size);
        EXPECT_EQ(actual.st_mtim.tv_sec, expected.st_mtim.tv_sec);
        EXPECT_EQ(actual.st_mtim.tv_nsec, expected.st_mtim.tv_nsec);
    }

    int fd_ = -1;
    std::string path_;
};

TEST_F(StatTest, PathAndDescriptorAgreeWithStat) {
    struct stat64 expected, actual;
    ASSERT_EQ(stat64(path_.c_str(), &expected), 0);
    EXPECT_EQ(expected.st_mode & 07777, 0640u);
    EXPECT_EQ(expected.st_size, 5);
    memset(&actual, 0, sizeof actual);
    ASSERT_EQ(StatPath(path_.c_str(), &actual), 0);
    ExpectSame(actual, expected);
    // Cleared again so that the descriptor call cannot pass on what the path call left behind.
    memset(&actual, 0, sizeof actual);
    ASSERT_EQ(StatDescriptor(fd_, &actual), 0);
    ExpectSame(actual, expected);
}

// lstat names the link itself; through the link, stat names the file.
TEST_F(StatTest, LinkIsStatedItselfNotItsTarget) {
    const std::string link = path_ + ".link";
    ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
    struct stat64 file, ofLink;
    ASSERT_EQ(StatPath(path_.c_str(), &file), 0);
    ASSERT_EQ(StatLink(link.c_str(), &ofLink), 0);
    EXPECT_TRUE(S_ISLNK(ofLink.st_mode));
    EXPECT_NE(ofLink.st_ino, file.st_ino);
    // The size of a symbolic link is the length of the target path it stores, without a
    // terminating null.
    EXPECT_EQ(ofLink.st_size, static_cast<off64_t>(path_.size()));
    ASSERT_EQ(StatLink(path_.c_str(), &ofLink), 0);
    ExpectSame(ofLink, file);
    // TearDown removes only path_, so the test removes its link itself.
    unlink(link.c_str());
}

TEST_F(StatTest, FailuresSetErrno) {
    struct stat64 info;
    errno = 0;
    EXPECT_EQ(StatPath((path_ + ".missing").c_str(), &info), -1);
    EXPECT_EQ(errno, ENOENT);
    // Reset before each call, because a stale ENOENT from the call above must not be mistaken for
    // this one's error.
    errno = 0;
    EXPECT_EQ(StatDescriptor(-1, &info), -1);
    EXPECT_EQ(errno, EBADF);
}

struct timespec MonotonicIn(int64_t nanoseconds) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The sum is formed in 64 bits. With 900000000 ns on the clock and 200000000 to add, the total
    // of 1100000000 carries one second and leaves 100000000 ns.
    const int64_t total = now.tv_nsec + nanoseconds;
    now.tv_sec += static_cast<time_t>(total / 1000000000);
    now.tv_nsec = static_cast<long>(total % 1000000000);
    return now;
}

int64_t MonotonicNanoseconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Holds the mutex throughout each test body, since a condition wait must be entered with it locked
// and returns with it locked again.
class WaitOnClockTest : public ::testing::Test {
  protected:
    void SetUp() override { pthread_mutex_lock(&mutex_); }
    void TearDown() override { pthread_mutex_unlock(&mutex_); }

    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t condition_ = PTHREAD_COND_INITIALIZER;
};

TEST_F(WaitOnClockTest, DeadlinesOfBothClocks) {
    const struct timespec past = MonotonicIn(-1000000);
    EXPECT_EQ(WaitOnClock(&condition_, &mutex_, CLOCK_MONOTONIC, &past), ETIMEDOUT);
    struct timespec realtimePast;
    clock_gettime(CLOCK_REALTIME, &realtimePast);
    EXPECT_EQ(WaitOnClock(&condition_, &mutex_, CLOCK_REALTIME, &realtimePast), ETIMEDOUT);
    // A clock that is neither monotonic nor real-time is refused with EINVAL, even though the
    // deadline has passed.
    EXPECT_EQ(WaitOnClock(&condition_, &mutex_, CLOCK_PROCESS_CPUTIME_ID, &realtimePast), EINVAL);

    // A short deadline on the monotonic clock is not ended early (a spurious
    // wake-up would return 0, which the loop allows for).
    const int64_t waitNs = 30 * 1000000;
    // Read before the deadline is computed, so the time measured from here covers the whole wait.
    const int64_t start = MonotonicNanoseconds();
    const struct timespec soon = MonotonicIn(waitNs);
    int result;
    do {
        // The deadline is absolute, so waiting again after a wake-up does not lengthen the total.
        result = WaitOnClock(&condition_, &mutex_, CLOCK_MONOTONIC, &soon);
    } while (result == 0);
    EXPECT_EQ(result, ETIMEDOUT);
    EXPECT_GE(MonotonicNanoseconds() - start, waitNs - 1000000);
}

TEST_F(WaitOnClockTest, SignalEndsTheWait) {
    std::atomic<bool> signalled{false};
    // The fixture already holds the mutex, so this thread cannot set the flag or signal until the
    // main thread releases it inside the wait; the signal therefore cannot come too early.
    std::thread signaller([&] {
        pthread_mutex_lock(&mutex_);
        signalled = true;
        pthread_cond_signal(&condition_);
        pthread_mutex_unlock(&mutex_);
    });
    // The bound of 60 seconds turns a lost signal into a failure instead of a hang.
    const struct timespec far = MonotonicIn(int64_t{60} * 1000000000);
    int result = 0;
    while (!signalled && result == 0) {
        result = WaitOnClock(&condition_, &mutex_, CLOCK_MONOTONIC, &far);
    }
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(signalled);
    // Had the wait returned an error at once, the signaller would still be blocked on the mutex,
    // and joining with it held would deadlock. It is locked again afterwards for TearDown to
    // unlock.
    pthread_mutex_unlock(&mutex_);
    signaller.join();
    pthread_mutex_lock(&mutex_);
}

}  // namespace
}  // namespace brackenfold
