#include "host/host_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

namespace brackenfold_host {

namespace {

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

bool StopSignal::Start(std::string* error) {
    if (pipe(pipe_) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    fcntl(pipe_[0], F_SETFD, FD_CLOEXEC);
    fcntl(pipe_[1], F_SETFD, FD_CLOEXEC);
    const sigset_t set = StopSignals();
    const int result = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (result != 0) {
        *error = std::string("pthread_sigmask: ") + strerror(result);
        return false;
    }
    waiter_ = std::thread(&StopSignal::WaitForSignals, this);
    return true;
}

StopSignal::~StopSignal() {
    if (waiter_.joinable()) {
        finishing_.store(true);
        // Directed at the waiter, whose sigwait takes it.
        pthread_kill(waiter_.native_handle(), SIGTERM);
        waiter_.join();
    }
    for (int fd : pipe_) {
        if (fd >= 0) close(fd);
    }
}

void StopSignal::WaitForSignals() {
    const sigset_t set = StopSignals();
    for (;;) {
        int number = 0;
        if (sigwait(&set, &number) != 0) continue;
        if (finishing_.load()) return;
        if (requested_.load()) {
            static const char message[] = "brackenfold-host: second signal, exiting at once\n";
            ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
            (void)ignored;
            _exit(130);
        }
        Request(number);
    }
}

void StopSignal::Request(int signalNumber) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (requested_.load()) return;
        signal_.store(signalNumber);
        requested_.store(true);
    }
    changed_.notify_all();
    const char byte = 1;
    ssize_t ignored = write(pipe_[1], &byte, 1);
    (void)ignored;
}

bool StopSignal::SleepFor(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !changed_.wait_for(lock, duration, [this] { return requested_.load(); });
}

}  // namespace brackenfold_host
