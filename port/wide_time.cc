#include "port/wide_time.h"

#include <dlfcn.h>
#include <errno.h>
#include <sys/time.h>

#include <atomic>

namespace brackenfold {
namespace {

// mktime gives -1 both for 1969-12-31 23:59:59 UTC and for a failure, which
// sets errno (EOVERFLOW); the caller clears errno first.
bool IsMadeTime(int64_t seconds) { return seconds != -1 || errno == 0; }

}  // namespace
}  // namespace brackenfold

// A time_t of 32 bits (i386): the 64-bit entry points are looked up, and the
// 32-bit functions stand in where they are missing.
#if defined(__TIMESIZE) && __TIMESIZE == 32 && !defined(__USE_TIME_BITS64)
#define BRACKENFOLD_NARROW_TIME_T 1
#else
#define BRACKENFOLD_NARROW_TIME_T 0
#endif
static_assert(BRACKENFOLD_NARROW_TIME_T == (sizeof(time_t) < 8), "time_t width");

#if BRACKENFOLD_NARROW_TIME_T

#if !defined(__i386__)
#error "the first version of dlvsym is known for i386 only"
#endif
// dlvsym and dlerror at their first versions, in libdl.so.2 before glibc
// 2.34, so that a module for older C libraries can ask for interfaces that
// may be missing.
extern "C" {
void* BrackenfoldOldDlvsym(void* handle, const char* name, const char* version);
char* BrackenfoldOldDlerror(void);
}
__asm__(".symver BrackenfoldOldDlvsym, dlvsym@GLIBC_2.1");
__asm__(".symver BrackenfoldOldDlerror, dlerror@GLIBC_2.0");

namespace brackenfold {

namespace {

// The layout of glibc's struct __timeval64.
struct WideTimeval {
    int64_t Seconds;
    int64_t Microseconds;
};

struct WideEntryPoints {
    int (*GetTimeOfDay)(WideTimeval* now, void* zone) = nullptr;
    struct tm* (*LocalTime)(const int64_t* seconds, struct tm* record) = nullptr;
    struct tm* (*UtcTime)(const int64_t* seconds, struct tm* record) = nullptr;
    int64_t (*MakeTime)(struct tm* record) = nullptr;
};

void* LookUpInCLibrary(const char* name, const char* version) {
    void* found = BrackenfoldOldDlvsym(RTLD_DEFAULT, name, version);
    // A missing name leaves its error text with the thread; the host's
    // next dlerror is not to find it.
    if (found == nullptr) BrackenfoldOldDlerror();
    return found;
}

// All four or none, so that the clock and the conversions never disagree
// about which moments exist.
WideEntryPoints LookUpEntryPoints(TimeSymbolLookup lookup) {
    constexpr const char* Version = "GLIBC_2.34";
    WideEntryPoints found;
    found.GetTimeOfDay =
        reinterpret_cast<decltype(found.GetTimeOfDay)>(lookup("__gettimeofday64", Version));
    found.LocalTime =
        reinterpret_cast<decltype(found.LocalTime)>(lookup("__localtime64_r", Version));
    found.UtcTime = reinterpret_cast<decltype(found.UtcTime)>(lookup("__gmtime64_r", Version));
    found.MakeTime = reinterpret_cast<decltype(found.MakeTime)>(lookup("__mktime64", Version));
    if (found.GetTimeOfDay == nullptr || found.LocalTime == nullptr || found.UtcTime == nullptr ||
        found.MakeTime == nullptr) {
        return WideEntryPoints{};
    }
    return found;
}

const WideEntryPoints& CLibraryEntryPoints() {
    static const WideEntryPoints entryPoints = LookUpEntryPoints(LookUpInCLibrary);
    return entryPoints;
}

std::atomic<TimeSymbolLookup> installedLookup{nullptr};
// Written only by SetTimeSymbolLookup, before the readers start.
WideEntryPoints seamEntryPoints;
std::atomic<bool> seamInstalled{false};

const WideEntryPoints& EntryPoints() {
    return seamInstalled.load(std::memory_order_acquire) ? seamEntryPoints : CLibraryEntryPoints();
}

bool FitsNarrowTime(int64_t seconds) {
    return seconds >= NarrowTimeFirst && seconds <= NarrowTimeLast;
}

}  // namespace

void ReadWallClock(int64_t* seconds, int32_t* microseconds) {
    const WideEntryPoints& wide = EntryPoints();
    if (wide.GetTimeOfDay != nullptr) {
        WideTimeval now = {0, 0};
        wide.GetTimeOfDay(&now, nullptr);
        *seconds = now.Seconds;
        *microseconds = static_cast<int32_t>(now.Microseconds);
        return;
    }
    // A C library that reports EOVERFLOW past 2038 leaves the record as it
    // was: the clock then reads 1970 rather than whatever the stack held.
    struct timeval now = {0, 0};
    gettimeofday(&now, nullptr);
    *seconds = now.tv_sec;
    *microseconds = static_cast<int32_t>(now.tv_usec);
}

bool LocalTimeAt(int64_t seconds, struct tm* record) {
    const WideEntryPoints& wide = EntryPoints();
    if (wide.LocalTime != nullptr) return wide.LocalTime(&seconds, record) != nullptr;
    if (!FitsNarrowTime(seconds)) return false;
    const time_t moment = static_cast<time_t>(seconds);
    return localtime_r(&moment, record) != nullptr;
}

bool UtcTimeAt(int64_t seconds, struct tm* record) {
    const WideEntryPoints& wide = EntryPoints();
    if (wide.UtcTime != nullptr) return wide.UtcTime(&seconds, record) != nullptr;
    if (!FitsNarrowTime(seconds)) return false;
    const time_t moment = static_cast<time_t>(seconds);
    return gmtime_r(&moment, record) != nullptr;
}

bool MakeLocalTime(struct tm* record, int64_t* seconds) {
    const WideEntryPoints& wide = EntryPoints();
    errno = 0;
    *seconds = wide.MakeTime != nullptr ? wide.MakeTime(record) : mktime(record);
    return IsMadeTime(*seconds);
}

bool WideTimeInUse() { return EntryPoints().GetTimeOfDay != nullptr; }

TimeSymbolLookup SetTimeSymbolLookup(TimeSymbolLookup lookup) {
    if (lookup == nullptr) {
        seamInstalled.store(false, std::memory_order_release);
    } else {
        seamEntryPoints = LookUpEntryPoints(lookup);
        seamInstalled.store(true, std::memory_order_release);
    }
    return installedLookup.exchange(lookup);
}

}  // namespace brackenfold

#else  // time_t has 64 bits: the C library's own functions.

namespace brackenfold {

namespace {
std::atomic<TimeSymbolLookup> installedLookup{nullptr};
}  // namespace

void ReadWallClock(int64_t* seconds, int32_t* microseconds) {
    // A read that the C library or the kernel refuses leaves the record as it
    // was: the clock then reads 1970 rather than whatever the stack held.
    struct timeval now = {0, 0};
    gettimeofday(&now, nullptr);
    *seconds = now.tv_sec;
    *microseconds = static_cast<int32_t>(now.tv_usec);
}

bool LocalTimeAt(int64_t seconds, struct tm* record) {
    const time_t moment = seconds;
    return localtime_r(&moment, record) != nullptr;
}

bool UtcTimeAt(int64_t seconds, struct tm* record) {
    const time_t moment = seconds;
    return gmtime_r(&moment, record) != nullptr;
}

bool MakeLocalTime(struct tm* record, int64_t* seconds) {
    errno = 0;
    *seconds = mktime(record);
    return IsMadeTime(*seconds);
}

bool WideTimeInUse() { return true; }

TimeSymbolLookup SetTimeSymbolLookup(TimeSymbolLookup lookup) {
    return installedLookup.exchange(lookup);
}

}  // namespace brackenfold

#endif
