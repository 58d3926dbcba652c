// The C library's clock and sleep entry points, defined by the host program
// so that the module, loaded later, binds to these before the C library's.
// While the virtual clock runs they read and wait on it; otherwise each
// forwards to the next definition of its name, found once with
// dlsym(RTLD_NEXT): the C library's default version, which is the one the
// module links against, or an interposer's (a sanitizer's interceptor, a
// preloaded clock such as libfaketime) when there is one. dlvsym at a fixed
// version would pass such an unversioned interposer by. The names are exported from the program by the link options
// in host/CMakeLists.txt; on i386 the 64-bit entry points carry the version
// GLIBC_2.34 (host/clock_entry_points.version), where the module's dlvsym
// looks for them. The conversions (localtime and the rest) stay the C
// library's. Every function may run on any thread.
#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "host/virtual_clock.h"

// The project builds with hidden visibility; these are the program's exports.
#define BRACKENFOLD_ENTRY_POINT __attribute__((visibility("default")))

namespace {

using brackenfold_host::VirtualClock;

constexpr int64_t NsPerSecond = 1000000000;

// The next definition of name, looked up at first use; null when there is
// none (the 64-bit entry points before glibc 2.34). Constant-initialised, so
// a call before the program's static constructors have run finds it ready.
template <typename Function>
class NextDefinition {
  public:
    constexpr explicit NextDefinition(const char* name) : name_(name) {}
    Function Get() {
        Function found = function_.load(std::memory_order_acquire);
        if (found == nullptr) {
            found = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name_));
            function_.store(found, std::memory_order_release);
        }
        return found;
    }

  private:
    const char* name_;
    std::atomic<Function> function_{nullptr};
};

bool Virtual() { return VirtualClock::Instance().Running(); }

// The clocks that follow the virtual one; the CPU-time clocks stay real.
bool IsRealtime(clockid_t clock) {
    return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE;
}
bool IsMonotonic(clockid_t clock) {
    return clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_RAW ||
           clock == CLOCK_MONOTONIC_COARSE || clock == CLOCK_BOOTTIME;
}
bool IsVirtual(clockid_t clock) { return Virtual() && (IsRealtime(clock) || IsMonotonic(clock)); }

int64_t VirtualNow(clockid_t clock) {
    VirtualClock& virtualClock = VirtualClock::Instance();
    return IsRealtime(clock) ? virtualClock.RealNanoseconds() : virtualClock.MonotonicNanoseconds();
}

// Sleeps for durationNs of virtual time; false when a stop cut it short,
// with *remainingNs then what was left.
bool SleepVirtually(int64_t durationNs, int64_t* remainingNs) {
    VirtualClock& virtualClock = VirtualClock::Instance();
    const int64_t start = virtualClock.MonotonicNanoseconds();
    const int64_t deadline = durationNs > INT64_MAX - start ? INT64_MAX : start + durationNs;
    if (virtualClock.SleepUntil(deadline)) return true;
    if (remainingNs != nullptr) {
        const int64_t left = deadline - virtualClock.MonotonicNanoseconds();
        *remainingNs = left > 0 ? left : 0;
    }
    return false;
}

// Sleeps until deadlineNs on clock (realtime deadlines are taken as the same
// distance on the monotonic clock, which moves with it); returns 0 or EINTR.
int SleepUntilVirtually(clockid_t clock, int64_t deadlineNs) {
    const int64_t now = VirtualNow(clock);
    return deadlineNs <= now || SleepVirtually(deadlineNs - now, nullptr) ? 0 : EINTR;
}

int64_t Nanoseconds(int64_t seconds, int64_t nanoseconds) {
    return seconds * NsPerSecond + nanoseconds;
}

bool ValidNanoseconds(int64_t nanoseconds) { return nanoseconds >= 0 && nanoseconds < NsPerSecond; }

int64_t FloorDivide(int64_t value, int64_t divisor) {
    return value >= 0 ? value / divisor : -((-value + divisor - 1) / divisor);
}

template <typename Seconds, typename Fraction>
void Split(int64_t ns, int64_t unitNs, Seconds* seconds, Fraction* fraction) {
    const int64_t whole = FloorDivide(ns, NsPerSecond);
    *seconds = static_cast<Seconds>(whole);
    *fraction = static_cast<Fraction>((ns - whole * NsPerSecond) / unitNs);
}

// Whether whole seconds fit the C library's time_t (32 bits on i386).
bool FitsTimeT(int64_t seconds) {
    return static_cast<int64_t>(static_cast<time_t>(seconds)) == seconds;
}

NextDefinition<int (*)(struct timeval*, void*)> nextGettimeofday("gettimeofday");
NextDefinition<int (*)(clockid_t, struct timespec*)> nextClockGettime("clock_gettime");
NextDefinition<time_t (*)(time_t*)> nextTime("time");
NextDefinition<int (*)(useconds_t)> nextUsleep("usleep");
NextDefinition<int (*)(const struct timespec*, struct timespec*)> nextNanosleep("nanosleep");
NextDefinition<int (*)(clockid_t, int, const struct timespec*, struct timespec*)>
    nextClockNanosleep("clock_nanosleep");
NextDefinition<unsigned (*)(unsigned)> nextSleep("sleep");

}  // namespace

extern "C" {

BRACKENFOLD_ENTRY_POINT int gettimeofday(struct timeval* __restrict now, void* __restrict zone) __THROW {
    if (!Virtual()) return nextGettimeofday.Get()(now, zone);
    if (zone != nullptr) {
        struct timezone* utc = static_cast<struct timezone*>(zone);
        utc->tz_minuteswest = 0;
        utc->tz_dsttime = 0;
    }
    int64_t seconds = 0;
    Split(VirtualClock::Instance().RealNanoseconds(), 1000, &seconds, &now->tv_usec);
    // As the C library's own 32-bit call: past 2038 the record is left alone.
    if (!FitsTimeT(seconds)) {
        errno = EOVERFLOW;
        return -1;
    }
    now->tv_sec = static_cast<time_t>(seconds);
    return 0;
}

BRACKENFOLD_ENTRY_POINT int clock_gettime(clockid_t clock, struct timespec* now) __THROW {
    if (!IsVirtual(clock)) return nextClockGettime.Get()(clock, now);
    int64_t seconds = 0;
    Split(VirtualNow(clock), 1, &seconds, &now->tv_nsec);
    if (!FitsTimeT(seconds)) {
        errno = EOVERFLOW;
        return -1;
    }
    now->tv_sec = static_cast<time_t>(seconds);
    return 0;
}

BRACKENFOLD_ENTRY_POINT time_t time(time_t* result) __THROW {
    if (!Virtual()) return nextTime.Get()(result);
    const int64_t seconds = FloorDivide(VirtualClock::Instance().RealNanoseconds(), NsPerSecond);
    if (!FitsTimeT(seconds)) {
        errno = EOVERFLOW;
        return static_cast<time_t>(-1);
    }
    if (result != nullptr) *result = static_cast<time_t>(seconds);
    return static_cast<time_t>(seconds);
}

BRACKENFOLD_ENTRY_POINT int usleep(useconds_t microseconds) {
    if (!Virtual()) return nextUsleep.Get()(microseconds);
    if (SleepVirtually(static_cast<int64_t>(microseconds) * 1000, nullptr)) return 0;
    errno = EINTR;
    return -1;
}

BRACKENFOLD_ENTRY_POINT int nanosleep(const struct timespec* duration, struct timespec* remaining) {
    if (!Virtual()) return nextNanosleep.Get()(duration, remaining);
    if (duration->tv_sec < 0 || !ValidNanoseconds(duration->tv_nsec)) {
        errno = EINVAL;
        return -1;
    }
    int64_t left = 0;
    if (SleepVirtually(Nanoseconds(duration->tv_sec, duration->tv_nsec), &left)) return 0;
    if (remaining != nullptr) Split(left, 1, &remaining->tv_sec, &remaining->tv_nsec);
    errno = EINTR;
    return -1;
}

BRACKENFOLD_ENTRY_POINT int clock_nanosleep(clockid_t clock, int flags, const struct timespec* request,
                    struct timespec* remaining) {
    if (!IsVirtual(clock)) return nextClockNanosleep.Get()(clock, flags, request, remaining);
    if (!ValidNanoseconds(request->tv_nsec)) return EINVAL;
    const int64_t requested = Nanoseconds(request->tv_sec, request->tv_nsec);
    if ((flags & TIMER_ABSTIME) != 0) return SleepUntilVirtually(clock, requested);
    if (requested < 0) return EINVAL;
    int64_t left = 0;
    if (SleepVirtually(requested, &left)) return 0;
    if (remaining != nullptr) Split(left, 1, &remaining->tv_sec, &remaining->tv_nsec);
    return EINTR;
}

BRACKENFOLD_ENTRY_POINT unsigned sleep(unsigned seconds) {
    if (!Virtual()) return nextSleep.Get()(seconds);
    int64_t left = 0;
    if (SleepVirtually(static_cast<int64_t>(seconds) * NsPerSecond, &left)) return 0;
    return static_cast<unsigned>((left + NsPerSecond - 1) / NsPerSecond);
}

}  // extern "C"

#if defined(__i386__)

// The C library's 64-bit entry points on i386 (glibc 2.34 and later), under
// names of their own and bound to theirs by .symver.
namespace {

struct Timeval64 {
    int64_t Seconds;
    int64_t Microseconds;
};
struct Timespec64 {
    int64_t Seconds;
    int32_t Nanoseconds;
    int32_t Padding;
};

NextDefinition<int (*)(Timeval64*, void*)> nextGettimeofday64("__gettimeofday64");
NextDefinition<int (*)(clockid_t, Timespec64*)> nextClockGettime64("__clock_gettime64");
NextDefinition<int64_t (*)(int64_t*)> nextTime64("__time64");
NextDefinition<int (*)(const Timespec64*, Timespec64*)> nextNanosleep64("__nanosleep64");
NextDefinition<int (*)(clockid_t, int, const Timespec64*, Timespec64*)> nextClockNanosleep64("__clock_nanosleep_time64");

void Fill(int64_t ns, Timespec64* out) {
    Split(ns, 1, &out->Seconds, &out->Nanoseconds);
    out->Padding = 0;
}

// Without the C library's own (before glibc 2.34): the 32-bit calls.
int RealClockGettime64(clockid_t clock, Timespec64* now) {
    if (auto next = nextClockGettime64.Get()) return next(clock, now);
    struct timespec narrow;
    const int result = nextClockGettime.Get()(clock, &narrow);
    if (result == 0) Fill(Nanoseconds(narrow.tv_sec, narrow.tv_nsec), now);
    return result;
}

}  // namespace

extern "C" {

BRACKENFOLD_ENTRY_POINT int BrackenfoldHostGettimeofday64(Timeval64* now, void* zone) {
    if (!Virtual()) {
        if (auto next = nextGettimeofday64.Get()) return next(now, zone);
        struct timeval narrow;
        const int result = nextGettimeofday.Get()(&narrow, zone);
        if (result == 0 && now != nullptr) *now = {narrow.tv_sec, narrow.tv_usec};
        return result;
    }
    if (zone != nullptr) {
        struct timezone* utc = static_cast<struct timezone*>(zone);
        utc->tz_minuteswest = 0;
        utc->tz_dsttime = 0;
    }
    if (now != nullptr) {
        Split(VirtualClock::Instance().RealNanoseconds(), 1000, &now->Seconds,
              &now->Microseconds);
    }
    return 0;
}

BRACKENFOLD_ENTRY_POINT int BrackenfoldHostClockGettime64(clockid_t clock, Timespec64* now) {
    if (!IsVirtual(clock)) return RealClockGettime64(clock, now);
    Fill(VirtualNow(clock), now);
    return 0;
}

BRACKENFOLD_ENTRY_POINT int64_t BrackenfoldHostTime64(int64_t* result) {
    int64_t seconds;
    if (!Virtual()) {
        if (auto next = nextTime64.Get()) return next(result);
        seconds = nextTime.Get()(nullptr);
    } else {
        seconds = FloorDivide(VirtualClock::Instance().RealNanoseconds(), NsPerSecond);
    }
    if (result != nullptr) *result = seconds;
    return seconds;
}

BRACKENFOLD_ENTRY_POINT int BrackenfoldHostNanosleep64(const Timespec64* duration, Timespec64* remaining) {
    if (!Virtual()) {
        if (auto next = nextNanosleep64.Get()) return next(duration, remaining);
        struct timespec narrow = {static_cast<time_t>(duration->Seconds), duration->Nanoseconds};
        struct timespec left = {0, 0};
        const int result = nextNanosleep.Get()(&narrow, &left);
        if (remaining != nullptr) Fill(Nanoseconds(left.tv_sec, left.tv_nsec), remaining);
        return result;
    }
    if (duration->Seconds < 0 || !ValidNanoseconds(duration->Nanoseconds)) {
        errno = EINVAL;
        return -1;
    }
    int64_t left = 0;
    if (SleepVirtually(Nanoseconds(duration->Seconds, duration->Nanoseconds), &left)) return 0;
    if (remaining != nullptr) Fill(left, remaining);
    errno = EINTR;
    return -1;
}

BRACKENFOLD_ENTRY_POINT int BrackenfoldHostClockNanosleep64(clockid_t clock, int flags, const Timespec64* request,
                                    Timespec64* remaining) {
    if (!IsVirtual(clock)) {
        if (auto next = nextClockNanosleep64.Get()) return next(clock, flags, request, remaining);
        struct timespec narrow = {static_cast<time_t>(request->Seconds), request->Nanoseconds};
        struct timespec left = {0, 0};
        const int result = nextClockNanosleep.Get()(clock, flags, &narrow, &left);
        if (remaining != nullptr) Fill(Nanoseconds(left.tv_sec, left.tv_nsec), remaining);
        return result;
    }
    if (!ValidNanoseconds(request->Nanoseconds)) return EINVAL;
    const int64_t requested = Nanoseconds(request->Seconds, request->Nanoseconds);
    if ((flags & TIMER_ABSTIME) != 0) return SleepUntilVirtually(clock, requested);
    if (requested < 0) return EINVAL;
    int64_t left = 0;
    if (SleepVirtually(requested, &left)) return 0;
    if (remaining != nullptr) Fill(left, remaining);
    return EINTR;
}

}  // extern "C"

__asm__(".symver BrackenfoldHostGettimeofday64, __gettimeofday64@@GLIBC_2.34");
__asm__(".symver BrackenfoldHostClockGettime64, __clock_gettime64@@GLIBC_2.34");
__asm__(".symver BrackenfoldHostTime64, __time64@@GLIBC_2.34");
__asm__(".symver BrackenfoldHostNanosleep64, __nanosleep64@@GLIBC_2.34");
__asm__(".symver BrackenfoldHostClockNanosleep64, __clock_nanosleep_time64@@GLIBC_2.34");

#endif
