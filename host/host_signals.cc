/*
 * Blocks the stop signals in the thread that calls Start and leaves one waiter thread to collect
 * them with sigwait. A signal taken there and a stop asked for by the host both go through
 * Request, which records the first cause and then wakes sleepers on the condition variable, on the
 * virtual clock and on the pipe. The destructor ends the waiter by sending it one of the same
 * signals, with finishing_ set to tell that wake-up from a real stop.
 */
#include "host/host_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <system_error>

#include "host/virtual_clock.h"

namespace brackenfold_host {

bool StopSignal::Start(std::string* error) {
    if (pipe(pipe_) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    fcntl(pipe_[0], F_SETFD, FD_CLOEXEC);
    fcntl(pipe_[1], F_SETFD, FD_CLOEXEC);
    sigemptyset(&taken_);
    for (int number : {SIGINT, SIGTERM}) {
        // A blocked signal is queued even when its action is to ignore it, so
        // an inherited SIG_IGN must be kept out of the set, not merely kept.
        struct sigaction inherited;
        if (sigaction(number, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) {
            continue;
        }
        sigaddset(&taken_, number);
        if (wakeSignal_ == 0) wakeSignal_ = number;
    }
    // With both signals inherited as ignored there is nothing to wait for, yet the pipe exists, so
    // RequestStop still works.
    if (wakeSignal_ == 0) return true;
    const int result = pthread_sigmask(SIG_BLOCK, &taken_, nullptr);
    if (result != 0) {
        *error = std::string("pthread_sigmask: ") + strerror(result);
        wakeSignal_ = 0;
        return false;
    }
    try {
        waiter_ = std::thread(&StopSignal::WaitForSignals, this);
    } catch (const std::system_error& failure) {
        *error = std::string("cannot start the thread that waits for signals: ") +
                 strerror(failure.code().value());
        // With no waiter to take them, blocked signals would only stay pending and Ctrl-C would do
        // nothing.
        pthread_sigmask(SIG_UNBLOCK, &taken_, nullptr);
        wakeSignal_ = 0;
        return false;
    }
    return true;
}

StopSignal::~StopSignal() {
    if (waiter_.joinable()) {
        finishing_.store(true);
        // Directed at the waiter, whose sigwait takes it.
        pthread_kill(waiter_.native_handle(), wakeSignal_);
        waiter_.join();
    }
    for (int fd : pipe_) {
        if (fd >= 0) close(fd);
    }
}

void StopSignal::WaitForSignals() {
    for (;;) {
        int number = 0;
        if (sigwait(&taken_, &number) != 0) continue;
        // Tested before requested_: after a stop, the destructor's wake-up would otherwise pass
        // for a second signal and kill the process.
        if (finishing_.load()) return;
        if (requested_.load()) {
            static const char message[] = "brackenfold-host: second signal, exiting at once\n";
            ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
            (void)ignored;
            DieBySignal(number);
        }
        Request(number);
    }
}

void StopSignal::Request(int signalNumber) {
    {
        // The flag changes under the mutex, so SleepFor cannot find it false and then miss the
        // notification. signal_ is stored first, so whoever sees the request also sees its number.
        std::lock_guard<std::mutex> lock(mutex_);
        if (requested_.load()) return;
        signal_.store(signalNumber);
        requested_.store(true);
    }
    changed_.notify_all();
    VirtualClock::Instance().Interrupt();
    const char byte = 1;
    ssize_t ignored = write(pipe_[1], &byte, 1);
    (void)ignored;
}

bool StopSignal::SleepFor(std::chrono::milliseconds duration) {
    VirtualClock& clock = VirtualClock::Instance();
    if (clock.Running()) {
        if (requested_.load()) return false;
        return clock.SleepUntil(clock.MonotonicNanoseconds() +
                                static_cast<int64_t>(duration.count()) * 1000000);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for returns the predicate's value: true after a stop, hence the negation.
    return !changed_.wait_for(lock, duration, [this] { return requested_.load(); });
}

void DieBySignal(int signalNumber) {
    struct sigaction fallback;
    memset(&fallback, 0, sizeof fallback);
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    // A pending signal is delivered once unblocked, so the default action must be in place first.
    sigaction(signalNumber, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signalNumber);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    // Directed at this thread, where it is now unblocked: delivered before
    // raise returns.
    raise(signalNumber);
    _exit(128 + signalNumber);
}

}  // namespace brackenfold_host
