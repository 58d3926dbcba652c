// What the kernel says a thread of this process is doing, so that a test can
// wait until another thread has gone to sleep instead of sleeping itself.
#ifndef BRACKENFOLD_TESTS_UNIT_THREAD_STATE_H
#define BRACKENFOLD_TESTS_UNIT_THREAD_STATE_H

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace brackenfold_tests {

// The calling thread's id in the kernel.
inline pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The scheduler state of thread tid of this process ('R' running, 'S'
// asleep, ...), or 0 once it has ended.
inline char ThreadState(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The name in parentheses may hold anything; the state follows it.
    const size_t name = line.rfind(')');
    return name == std::string::npos || name + 2 >= line.size() ? 0 : line[name + 2];
}

}  // namespace brackenfold_tests

#endif
