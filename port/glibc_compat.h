// What the shipped binaries need from glibc, reached through interfaces that
// glibc 2.17 already has. The statically linked C++ runtime and unwinder ask
// for newer ones (_dl_find_object, the stat family of 2.33, the pthread names
// of 2.34); port/glibc_compat_link.cc puts these functions in their place
// at link time, and they are here under their own names so that they can be
// tested beside the C library's originals. Every function is thread-safe.
#ifndef BRACKENFOLD_PORT_GLIBC_COMPAT_H
#define BRACKENFOLD_PORT_GLIBC_COMPAT_H

#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>

namespace brackenfold {

// The lookup of _dl_find_object (glibc 2.35) through dl_iterate_phdr: when
// address lies in a loaded object, fills *result (the mapping from the page
// of its lowest load segment to the end of its highest, its PT_GNU_EH_FRAME
// or null when it has none, on i386 the DW_EH_PE_datarel base from
// DT_PLTGOT; dlfo_link_map null, flags and the rest 0) and returns 0;
// otherwise returns -1 and leaves *result untouched.
int FindObjectOfAddress(void* address, struct dl_find_object* result);

// stat and fstat through the kernel's calls, as glibc before 2.33 made them
// (stat64 and fstat64 became exported functions only in 2.33). Results and
// errno as stat and fstat.
int StatPath(const char* path, struct stat64* info);
int StatDescriptor(int fd, struct stat64* info);
// lstat: the link itself, not what it names.
int StatLink(const char* path, struct stat64* info);
// fstatat (glibc 2.33 as a function; before, __fxstatat64), with its flags.
int StatAt(int directory, const char* name, struct stat64* info, int flags);

// pthread_cond_clockwait (glibc 2.30) through pthread_cond_timedwait, for a
// condition variable on the default clock (CLOCK_REALTIME): a deadline on
// CLOCK_MONOTONIC becomes the same remaining time on CLOCK_REALTIME, so a
// change of the wall clock during the wait moves its end (callers re-check
// their own clock, as std::condition_variable does). Returns 0, ETIMEDOUT,
// or EINVAL for another clock.
int WaitOnClock(pthread_cond_t* condition, pthread_mutex_t* mutex, clockid_t clock,
                const struct timespec* deadline);

}  // namespace brackenfold

#endif
