// The C library's names that the statically linked C++ runtime and unwinder
// (and the project's own code) reach where glibc 2.36 would give them a
// version newer than 2.17: defined here, or wrapped with -Wl,--wrap and bound
// to the version that glibc 2.17 already has. Linked as object files into the
// shipped binaries only (target brackenfold_glibc_compat), where a
// definition in an object file wins over the shared C library, and hidden
// there. The versions bound here lived in libpthread.so.0 and libdl.so.2
// before glibc 2.34, and NEEDED entries for them let such a glibc find the
// names there; since 2.34 libc.so.6 serves them under the same versions.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/stat.h>

#include "port/glibc_compat.h"

#if defined(__i386__)
#define BRACKENFOLD_GLIBC_FIRST "GLIBC_2.0"
#define BRACKENFOLD_GLIBC_2_1 "GLIBC_2.1"  // pthread_create and dlopen of today's ABI
#elif defined(__x86_64__)
#define BRACKENFOLD_GLIBC_FIRST "GLIBC_2.2.5"
#define BRACKENFOLD_GLIBC_2_1 "GLIBC_2.2.5"
#else
#error "glibc symbol versions are known for i386 and x86_64 only"
#endif

#define BRACKENFOLD_HIDDEN __attribute__((visibility("hidden")))

extern "C" {
int BrackenfoldOldPthreadOnce(pthread_once_t* once, void (*routine)(void));
int BrackenfoldOldPthreadKeyCreate(pthread_key_t* key, void (*destructor)(void*));
int BrackenfoldOldPthreadCreate(pthread_t* thread, const pthread_attr_t* attributes,
                                void* (*start)(void*), void* argument);
int BrackenfoldOldPthreadJoin(pthread_t thread, void** result);
int BrackenfoldOldPthreadKill(pthread_t thread, int signal);
int BrackenfoldOldPthreadSigmask(int how, const sigset_t* set, sigset_t* old);
void* BrackenfoldOldDlopen(const char* path, int flags);
void* BrackenfoldOldDlsym(void* handle, const char* name);
char* BrackenfoldOldDlerror(void);
int BrackenfoldOldDlclose(void* handle);
int BrackenfoldOldFcntl(int fd, int command, void* argument);
int BrackenfoldOldRwlockInit(pthread_rwlock_t* lock, const pthread_rwlockattr_t* attributes);
int BrackenfoldOldRwlockDestroy(pthread_rwlock_t* lock);
int BrackenfoldOldRwlockRdlock(pthread_rwlock_t* lock);
int BrackenfoldOldRwlockWrlock(pthread_rwlock_t* lock);
int BrackenfoldOldRwlockUnlock(pthread_rwlock_t* lock);
int BrackenfoldOldRwlockattrInit(pthread_rwlockattr_t* attributes);
int BrackenfoldOldRwlockattrDestroy(pthread_rwlockattr_t* attributes);
int BrackenfoldOldRwlockattrSetkind(pthread_rwlockattr_t* attributes, int kind);
}
__asm__(".symver BrackenfoldOldPthreadOnce, pthread_once@" BRACKENFOLD_GLIBC_FIRST);
__asm__(".symver BrackenfoldOldPthreadKeyCreate, __pthread_key_create@" BRACKENFOLD_GLIBC_FIRST);
__asm__(".symver BrackenfoldOldPthreadCreate, pthread_create@" BRACKENFOLD_GLIBC_2_1);
__asm__(".symver BrackenfoldOldPthreadJoin, pthread_join@" BRACKENFOLD_GLIBC_FIRST);
__asm__(".symver BrackenfoldOldPthreadKill, pthread_kill@" BRACKENFOLD_GLIBC_FIRST);
__asm__(".symver BrackenfoldOldPthreadSigmask, pthread_sigmask@" BRACKENFOLD_GLIBC_FIRST);
__asm__(".symver BrackenfoldOldDlopen, dlopen@" BRACKENFOLD_GLIBC_2_1);
__asm__(".symver BrackenfoldOldDlsym, dlsym@" BRACKENFOLD_GLIBC_FIRST);
__asm__(".symver BrackenfoldOldDlerror, dlerror@" BRACKENFOLD_GLIBC_FIRST);
__asm__(".symver BrackenfoldOldDlclose, dlclose@" BRACKENFOLD_GLIBC_FIRST);
__asm__(".symver BrackenfoldOldFcntl, fcntl@" BRACKENFOLD_GLIBC_FIRST);
__asm__(".symver BrackenfoldOldRwlockInit, pthread_rwlock_init@" BRACKENFOLD_GLIBC_2_1);
__asm__(".symver BrackenfoldOldRwlockDestroy, pthread_rwlock_destroy@" BRACKENFOLD_GLIBC_2_1);
__asm__(".symver BrackenfoldOldRwlockRdlock, pthread_rwlock_rdlock@" BRACKENFOLD_GLIBC_2_1);
__asm__(".symver BrackenfoldOldRwlockWrlock, pthread_rwlock_wrlock@" BRACKENFOLD_GLIBC_2_1);
__asm__(".symver BrackenfoldOldRwlockUnlock, pthread_rwlock_unlock@" BRACKENFOLD_GLIBC_2_1);
__asm__(".symver BrackenfoldOldRwlockattrInit, pthread_rwlockattr_init@" BRACKENFOLD_GLIBC_2_1);
__asm__(
    ".symver BrackenfoldOldRwlockattrDestroy, pthread_rwlockattr_destroy@" BRACKENFOLD_GLIBC_2_1);
__asm__(
    ".symver BrackenfoldOldRwlockattrSetkind, "
    "pthread_rwlockattr_setkind_np@" BRACKENFOLD_GLIBC_2_1);

extern "C" {

// Since glibc 2.32 the C++ runtime skips atomic operations while the C
// library says that the process runs one thread. 0, "several threads may
// run", always holds for a module that the host calls from its threads.
BRACKENFOLD_HIDDEN char __libc_single_threaded = 0;

// The unwinder finds the unwind tables of a frame's object through this
// (glibc 2.35) when it was built against a glibc that has it.
BRACKENFOLD_HIDDEN int _dl_find_object(void* address, struct dl_find_object* result) noexcept {
    return brackenfold::FindObjectOfAddress(address, result);
}

// stat64 and fstat64 are exported functions from glibc 2.33 on; before, they
// were inline wrappers of __xstat64 and __fxstat64. Here they are the
// kernel's calls. With _FILE_OFFSET_BITS=64 the i386 build calls the 64
// names, the x86_64 build the plain ones where its own code calls stat.
BRACKENFOLD_HIDDEN int stat64(const char* path, struct stat64* info) noexcept {
    return brackenfold::StatPath(path, info);
}
BRACKENFOLD_HIDDEN int fstat64(int fd, struct stat64* info) noexcept {
    return brackenfold::StatDescriptor(fd, info);
}
BRACKENFOLD_HIDDEN int lstat64(const char* path, struct stat64* info) noexcept {
    return brackenfold::StatLink(path, info);
}
BRACKENFOLD_HIDDEN int fstatat64(int directory, const char* name, struct stat64* info,
                                 int flags) noexcept {
    return brackenfold::StatAt(directory, name, info, flags);
}
#if defined(__x86_64__)
static_assert(sizeof(struct stat) == sizeof(struct stat64), "one stat layout on x86_64");
BRACKENFOLD_HIDDEN int stat(const char* path, struct stat* info) noexcept {
    return brackenfold::StatPath(path, reinterpret_cast<struct stat64*>(info));
}
BRACKENFOLD_HIDDEN int fstat(int fd, struct stat* info) noexcept {
    return brackenfold::StatDescriptor(fd, reinterpret_cast<struct stat64*>(info));
}
BRACKENFOLD_HIDDEN int lstat(const char* path, struct stat* info) noexcept {
    return brackenfold::StatLink(path, reinterpret_cast<struct stat64*>(info));
}
BRACKENFOLD_HIDDEN int fstatat(int directory, const char* name, struct stat* info,
                               int flags) noexcept {
    return brackenfold::StatAt(directory, name, reinterpret_cast<struct stat64*>(info), flags);
}
#endif

// Wrapped (-Wl,--wrap): glibc 2.34 gave them a new version when it moved
// them from libpthread.so.0 and libdl.so.2 into libc.so.6 (pthread_sigmask
// in 2.32). What a binary does not call is left out of its link.
BRACKENFOLD_HIDDEN int __wrap_pthread_once(pthread_once_t* once, void (*routine)(void)) {
    return BrackenfoldOldPthreadOnce(once, routine);
}
BRACKENFOLD_HIDDEN int __wrap___pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
    return BrackenfoldOldPthreadKeyCreate(key, destructor);
}
BRACKENFOLD_HIDDEN int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                             void* (*start)(void*), void* argument) {
    return BrackenfoldOldPthreadCreate(thread, attributes, start, argument);
}
BRACKENFOLD_HIDDEN int __wrap_pthread_join(pthread_t thread, void** result) {
    return BrackenfoldOldPthreadJoin(thread, result);
}
BRACKENFOLD_HIDDEN int __wrap_pthread_kill(pthread_t thread, int signal) {
    return BrackenfoldOldPthreadKill(thread, signal);
}
BRACKENFOLD_HIDDEN int __wrap_pthread_sigmask(int how, const sigset_t* set, sigset_t* old) {
    return BrackenfoldOldPthreadSigmask(how, set, old);
}
BRACKENFOLD_HIDDEN void* __wrap_dlopen(const char* path, int flags) {
    return BrackenfoldOldDlopen(path, flags);
}
BRACKENFOLD_HIDDEN void* __wrap_dlsym(void* handle, const char* name) {
    return BrackenfoldOldDlsym(handle, name);
}
BRACKENFOLD_HIDDEN char* __wrap_dlerror(void) { return BrackenfoldOldDlerror(); }
BRACKENFOLD_HIDDEN int __wrap_dlclose(void* handle) { return BrackenfoldOldDlclose(handle); }
// The instance's lock (port/shared_mutex.h).
BRACKENFOLD_HIDDEN int __wrap_pthread_rwlock_init(pthread_rwlock_t* lock,
                                                  const pthread_rwlockattr_t* attributes) {
    return BrackenfoldOldRwlockInit(lock, attributes);
}
BRACKENFOLD_HIDDEN int __wrap_pthread_rwlock_destroy(pthread_rwlock_t* lock) {
    return BrackenfoldOldRwlockDestroy(lock);
}
BRACKENFOLD_HIDDEN int __wrap_pthread_rwlock_rdlock(pthread_rwlock_t* lock) {
    return BrackenfoldOldRwlockRdlock(lock);
}
BRACKENFOLD_HIDDEN int __wrap_pthread_rwlock_wrlock(pthread_rwlock_t* lock) {
    return BrackenfoldOldRwlockWrlock(lock);
}
BRACKENFOLD_HIDDEN int __wrap_pthread_rwlock_unlock(pthread_rwlock_t* lock) {
    return BrackenfoldOldRwlockUnlock(lock);
}
BRACKENFOLD_HIDDEN int __wrap_pthread_rwlockattr_init(pthread_rwlockattr_t* attributes) {
    return BrackenfoldOldRwlockattrInit(attributes);
}
BRACKENFOLD_HIDDEN int __wrap_pthread_rwlockattr_destroy(pthread_rwlockattr_t* attributes) {
    return BrackenfoldOldRwlockattrDestroy(attributes);
}
BRACKENFOLD_HIDDEN int __wrap_pthread_rwlockattr_setkind_np(pthread_rwlockattr_t* attributes,
                                                            int kind) {
    return BrackenfoldOldRwlockattrSetkind(attributes, kind);
}

// fcntl64 (glibc 2.28) is what fcntl becomes with _FILE_OFFSET_BITS=64. The
// old fcntl hands every command, the 64-bit locks included, to the kernel's
// fcntl64 on i386 and to fcntl on x86_64, as builds before 2.28 did.
BRACKENFOLD_HIDDEN int __wrap_fcntl64(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    return BrackenfoldOldFcntl(fd, command, argument);
}

// pthread_cond_clockwait (glibc 2.30), which std::condition_variable calls
// for waits on the steady clock.
BRACKENFOLD_HIDDEN int __wrap_pthread_cond_clockwait(pthread_cond_t* condition,
                                                     pthread_mutex_t* mutex, clockid_t clock,
                                                     const struct timespec* deadline) {
    return brackenfold::WaitOnClock(condition, mutex, clock, deadline);
}

}  // extern "C"
