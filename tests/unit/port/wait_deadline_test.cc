// The stand-in for pthread_cond_clockwait turns a deadline on the monotonic
// clock into one on the real-time clock. When that deadline falls in the next
// second of the real-time clock, its nanoseconds carry into the seconds; a
// wait that lost the carry would end up to a second early.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "port/glibc_compat.h"

namespace brackenfold {
namespace {

constexpr int64_t NanosecondsPerSecond = 1000000000;
constexpr int64_t NanosecondsPerMillisecond = 1000000;

struct timespec Now(clockid_t clock) {
    struct timespec now;
    clock_gettime(clock, &now);
    return now;
}

int64_t Nanoseconds(const struct timespec& t) {
    return int64_t{t.tv_sec} * NanosecondsPerSecond + t.tv_nsec;
}

struct timespec FromNanoseconds(int64_t nanoseconds) {
    struct timespec t;
    t.tv_sec = static_cast<time_t>(nanoseconds / NanosecondsPerSecond);
    t.tv_nsec = static_cast<long>(nanoseconds % NanosecondsPerSecond);
    return t;
}

// Only a lower bound is checked: a loaded machine makes the wait longer,
// never shorter.
TEST(WaitDeadlineTest, DeadlineInTheNextRealTimeSecondIsWaitedInFull) {
    // Starts 200 to 800 ms into a second of the real-time clock and ends
    // 100 ms into the next: under a second, so that only the nanoseconds can
    // carry, and far enough from the boundary that the wait surely starts
    // before it.
    struct timespec real = Now(CLOCK_REALTIME);
    if (real.tv_nsec < 200 * NanosecondsPerMillisecond ||
        real.tv_nsec > 800 * NanosecondsPerMillisecond) {
        struct timespec from = {};
        from.tv_sec = real.tv_sec + (real.tv_nsec > 800 * NanosecondsPerMillisecond ? 1 : 0);
        from.tv_nsec = static_cast<long>(200 * NanosecondsPerMillisecond);
        while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &from, nullptr) == EINTR) {
        }
        real = Now(CLOCK_REALTIME);
    }
    const int64_t waitNs = NanosecondsPerSecond - real.tv_nsec + 100 * NanosecondsPerMillisecond;
    const int64_t start = Nanoseconds(Now(CLOCK_MONOTONIC));
    const struct timespec deadline = FromNanoseconds(start + waitNs);

    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t condition = PTHREAD_COND_INITIALIZER;
    pthread_mutex_lock(&mutex);
    int result;
    // 0 is a spurious wake-up, which a caller's loop allows for.
    do {
        result = WaitOnClock(&condition, &mutex, CLOCK_MONOTONIC, &deadline);
    } while (result == 0);
    const int64_t waited = Nanoseconds(Now(CLOCK_MONOTONIC)) - start;
    pthread_mutex_unlock(&mutex);

    EXPECT_EQ(result, ETIMEDOUT);
    // The real-time clock may run a little slower than the monotonic one
    // while it is slewed (at most 0.05 %).
    EXPECT_GE(waited, waitNs - NanosecondsPerMillisecond)
        << "waited " << waited / NanosecondsPerMillisecond << " ms of "
        << waitNs / NanosecondsPerMillisecond;
}

}  // namespace
}  // namespace brackenfold
