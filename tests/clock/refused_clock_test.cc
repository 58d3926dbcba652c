// A wall-clock read that the C library refuses (the 32-bit gettimeofday
// past 2038, a call that a sandbox denies) gives the zeroed reading, 1970,
// on every build, never what the stack held. A program of its own, since it
// stands in for gettimeofday, and on i386 for the 64-bit entry point, in the
// whole program.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "port/wide_time.h"

namespace {

bool refused = false;

// A refusal that leaves the record as it was, as the C library's does.
int Refuse() {
    errno = EPERM;
    return -1;
}

// The layout of glibc's struct __timeval64.
struct WideTimeval {
    int64_t Seconds;
    int64_t Microseconds;
};

int RefusingWideGetTimeOfDay(WideTimeval* now, void* zone) {
    if (refused) return Refuse();
    using Entry = int (*)(WideTimeval*, void*);
    static const Entry real =
        reinterpret_cast<Entry>(dlvsym(RTLD_DEFAULT, "__gettimeofday64", "GLIBC_2.34"));
    return real(now, zone);
}

// The 64-bit entry points with the clock's refusing.
void* LookUpRefusingClock(const char* name, const char* version) {
    if (strcmp(name, "__gettimeofday64") == 0) {
        return reinterpret_cast<void*>(&RefusingWideGetTimeOfDay);
    }
    return dlvsym(RTLD_DEFAULT, name, version);
}

// What an earlier call leaves on the stack where the next call's record lies.
__attribute__((noinline)) void PoisonStack() {
    volatile char below[4096];
    memset(const_cast<char*>(below), 0x5A, sizeof below);
}

}  // namespace

extern "C" int gettimeofday(struct timeval* now, void* zone) {
    if (refused) return Refuse();
    return static_cast<int>(syscall(SYS_gettimeofday, now, zone));
}

namespace brackenfold {
namespace {

TEST(RefusedClockTest, RefusedReadGivesTheZeroedReading) {
    // Where time_t has 64 bits this has no effect; where it has 32, the
    // refusal is the 64-bit entry point's when the C library has it.
    SetTimeSymbolLookup(LookUpRefusingClock);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        refused = true;
        int64_t seconds = -1;
        int32_t microseconds = -1;
        PoisonStack();
        ReadWallClock(&seconds, &microseconds);
        refused = false;
        EXPECT_EQ(seconds, 0);
        EXPECT_EQ(microseconds, 0);
        // The narrow functions, with the 64-bit entry points hidden.
        SetTimeSymbolLookup([](const char*, const char*) -> void* { return nullptr; });
    }
    SetTimeSymbolLookup(nullptr);
    int64_t seconds = 0;
    int32_t microseconds = -1;
    ReadWallClock(&seconds, &microseconds);
    EXPECT_GT(seconds, 1700000000) << "the real clock again";
}

}  // namespace
}  // namespace brackenfold
