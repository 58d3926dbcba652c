/*
 * Answers three kinds of request with older system interfaces: which loaded object contains an
 * address, what a file's status is, and how to wait on a condition until a deadline. The lookup
 * hands a small search record to dl_iterate_phdr, whose callback tests one object at a time and
 * fills the result on a match. The stat functions pass their arguments straight to system calls
 * whose numbers are chosen per architecture above them. The wait translates a monotonic deadline
 * into a wall-clock one. Nothing is kept between calls.
 */
#include "port/glibc_compat.h"

#include <elf.h>
#include <errno.h>
#include <link.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

// The kernel's stat calls fill the C library's struct stat64 as they stand:
// glibc before 2.33 called them on the caller's record, as here.
#if defined(__i386__)
constexpr long StatPathCall = SYS_stat64;
constexpr long StatLinkCall = SYS_lstat64;
constexpr long StatDescriptorCall = SYS_fstat64;
constexpr long StatAtCall = SYS_fstatat64;
// The kernel writes the record directly, so a layout of another size must stop the build.
static_assert(sizeof(struct stat64) == 96, "the kernel's struct stat64 on i386");
#elif defined(__x86_64__)
constexpr long StatPathCall = SYS_stat;
constexpr long StatLinkCall = SYS_lstat;
constexpr long StatDescriptorCall = SYS_fstat;
constexpr long StatAtCall = SYS_newfstatat;
static_assert(sizeof(struct stat64) == 144, "the kernel's struct stat on x86_64");
#else
#error "the stat calls are known for i386 and x86_64 only"
#endif

namespace brackenfold {

namespace {

// Carries the query into the callback and the answer out; Result is written only on a match.
struct ObjectSearch {
    uintptr_t Address;
    uintptr_t PageMask;
    struct dl_find_object* Result;
};

// Returning 0 lets dl_iterate_phdr go on to the next object; 1 ends the walk and becomes its
// return value.
int VisitObject(struct dl_phdr_info* info, size_t, void* data) {
    ObjectSearch* search = static_cast<ObjectSearch*>(data);
    uintptr_t low = UINTPTR_MAX;
    uintptr_t high = 0;
    const ElfW(Phdr)* ehFrame = nullptr;
    const ElfW(Phdr)* dynamic = nullptr;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type == PT_LOAD) {
            const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
            if (start < low) low = start;
            if (start + segment.p_memsz > high) high = start + segment.p_memsz;
        } else if (segment.p_type == PT_GNU_EH_FRAME) {
            ehFrame = &segment;
        } else if (segment.p_type == PT_DYNAMIC) {
            dynamic = &segment;
        }
    }
    // Segments need not start on a page boundary: with 4096-byte pages, a lowest start of 0x1234
    // becomes 0x1000. An object without load segments keeps high at 0, so the next test rejects
    // every address.
    low &= search->PageMask;
    if (search->Address < low || search->Address >= high) return 0;

    struct dl_find_object* result = search->Result;
    *result = {};
    result->dlfo_map_start = reinterpret_cast<void*>(low);
    result->dlfo_map_end = reinterpret_cast<void*>(high);
    if (ehFrame != nullptr) {
        result->dlfo_eh_frame = reinterpret_cast<void*>(info->dlpi_addr + ehFrame->p_vaddr);
    }
#if DLFO_STRUCT_HAS_EH_DBASE
    // The loader has relocated the entries of a writable dynamic section in
    // place, so DT_PLTGOT already holds the run-time address.
    if (dynamic != nullptr) {
        const ElfW(Dyn)* entry =
            reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + dynamic->p_vaddr);
        for (; entry->d_tag != DT_NULL; ++entry) {
            if (entry->d_tag == DT_PLTGOT) {
                result->dlfo_eh_dbase = reinterpret_cast<void*>(entry->d_un.d_ptr);
                break;
            }
        }
    }
#else
    (void)dynamic;
#endif
    return 1;
}

}  // namespace

int FindObjectOfAddress(void* address, struct dl_find_object* result) {
    struct dl_find_object found;
    ObjectSearch search{reinterpret_cast<uintptr_t>(address),
                        ~(static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)) - 1), &found};
    // The walk fills a local record, so the caller's is written only after a match.
    if (dl_iterate_phdr(VisitObject, &search) == 0) return -1;
    *result = found;
    return 0;
}

int StatPath(const char* path, struct stat64* info) {
    return static_cast<int>(syscall(StatPathCall, path, info));
}

int StatLink(const char* path, struct stat64* info) {
    return static_cast<int>(syscall(StatLinkCall, path, info));
}

int StatDescriptor(int fd, struct stat64* info) {
    return static_cast<int>(syscall(StatDescriptorCall, fd, info));
}

int StatAt(int directory, const char* name, struct stat64* info, int flags) {
    return static_cast<int>(syscall(StatAtCall, directory, name, info, flags));
}

int WaitOnClock(pthread_cond_t* condition, pthread_mutex_t* mutex, clockid_t clock,
                const struct timespec* deadline) {
    if (clock == CLOCK_REALTIME) return pthread_cond_timedwait(condition, mutex, deadline);
    if (clock != CLOCK_MONOTONIC) return EINVAL;
    constexpr int64_t NanosecondsPerSecond = 1000000000;
    struct timespec monotonic, realtime;
    clock_gettime(CLOCK_MONOTONIC, &monotonic);
    clock_gettime(CLOCK_REALTIME, &realtime);
    // The 64-bit cast keeps the product from overflowing where time_t has 32 bits. A deadline of
    // 10.2 s at 8.9 s gives 2 s minus 0.7 s, so 1.3 s remain.
    const int64_t remaining =
        (static_cast<int64_t>(deadline->tv_sec) - monotonic.tv_sec) * NanosecondsPerSecond +
        (deadline->tv_nsec - monotonic.tv_nsec);
    // A deadline already reached returns at once, with the mutex never released.
    if (remaining <= 0) return ETIMEDOUT;
    // The nanosecond parts can add up to more than a second: 0.9 s plus 0.3 s gives 1.2 s, so one
    // second is carried and 0.2 s stays in tv_nsec, which must be below one second.
    const int64_t end = realtime.tv_nsec + remaining % NanosecondsPerSecond;
    struct timespec realDeadline;
    realDeadline.tv_sec = static_cast<time_t>(realtime.tv_sec + remaining / NanosecondsPerSecond +
                                              end / NanosecondsPerSecond);
    realDeadline.tv_nsec = static_cast<long>(end % NanosecondsPerSecond);
    return pthread_cond_timedwait(condition, mutex, &realDeadline);
}

}  // namespace brackenfold
