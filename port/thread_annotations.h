// Clang thread-safety annotations; empty on other compilers.
#ifndef BRACKENFOLD_PORT_THREAD_ANNOTATIONS_H
#define BRACKENFOLD_PORT_THREAD_ANNOTATIONS_H

#if defined(__clang__)
// The argument is a whole attribute with its own parentheses, so GUARDED_BY(lock) expands to
// __attribute__((guarded_by(lock))) under clang and to nothing elsewhere.
#define BF_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BF_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) BF_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY BF_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) BF_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) BF_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) BF_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define REQUIRES_SHARED(...) BF_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// An empty list on a member function means the object itself, which is how SharedMutex::Lock names
// its own lock; a scoped holder's constructor passes the mutex it takes instead.
#define ACQUIRE(...) BF_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) BF_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) BF_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) BF_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) BF_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS BF_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif
