#include "tap/trace_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "support/wide_time.h"

namespace brackenfold_tap {

namespace {

// The calling thread's number in the trace of the writer whose generation
// is ThreadGeneration. Trivial types: a thread_local with a destructor would
// need the C library's thread-exit hook, newer than the oldest glibc that
// the tap loads on.
thread_local uint64_t ThreadGeneration = 0;
thread_local uint32_t ThreadNumber = 0;
std::atomic<uint64_t> WriterGenerations{0};

void ReportOnce(const std::string& text) {
    const std::string line = "brackenfold-tap: " + text + "\n";
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

}  // namespace

TraceTime TraceTimeNow() {
    TraceTime time;
    int64_t seconds;
    int32_t microseconds;
    brackenfold::ReadWallClock(&seconds, &microseconds);
    time.RealMicroseconds = seconds * 1000000 + microseconds;
    struct timespec monotonic;
    clock_gettime(CLOCK_MONOTONIC, &monotonic);
    time.MonotonicNanoseconds = static_cast<int64_t>(monotonic.tv_sec) * 1000000000 + monotonic.tv_nsec;
    return time;
}

TraceWriter::TraceWriter(uint64_t partBytes)
    : partBytes_(partBytes), generation_(++WriterGenerations) {}

TraceWriter::~TraceWriter() {
    brackenfold::MutexLock hold(&lock_);
    if (fd_ >= 0) close(fd_);
}

bool TraceWriter::Active() {
    brackenfold::MutexLock hold(&lock_);
    return fd_ >= 0;
}

void TraceWriter::Fail(const std::string& what) {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    ReportOnce("the trace " + path_ + " " + what + "; the calls go on untraced");
}

namespace {

std::string Because(const char* what, int error) { return std::string(what) + ": " + strerror(error); }

}  // namespace

bool TraceWriter::WriteAll(const char* first, size_t firstBytes, const std::string& second) {
    struct iovec parts[2] = {{const_cast<char*>(first), firstBytes},
                             {const_cast<char*>(second.data()), second.size()}};
    const size_t total = firstBytes + second.size();
    ssize_t written;
    do {
        written = writev(fd_, parts, second.empty() ? 1 : 2);
    } while (written < 0 && errno == EINTR);
    if (written < 0) {
        Fail(Because("cannot be written", errno));
        return false;
    }
    // A short write leaves a torn line that no later line may follow.
    if (static_cast<size_t>(written) != total) {
        Fail(Because("cannot be written", ENOSPC));
        return false;
    }
    partSize_ += total;
    return true;
}

bool TraceWriter::StartPart() {
    fd_ = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        Fail(Because("cannot be created", errno));
        return false;
    }
    partSize_ = 0;
    recordsInPart_ = 0;
    const std::string header = FormatTraceRecord(header_);
    return WriteAll(header.data(), header.size(), std::string());
}

bool TraceWriter::Open(const std::string& path, const TraceRecord& header) {
    brackenfold::MutexLock hold(&lock_);
    if (opened_) return fd_ >= 0;
    opened_ = true;
    path_ = path;
    header_ = header;
    header_.Event = TraceEvent::Header;
    header_.Part = 1;
    struct stat status;
    if (lstat(path.c_str(), &status) == 0) {
        if (!S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
            Fail("is not a regular file of this user");
            return false;
        }
        if (rename(path.c_str(), (path + ".1").c_str()) != 0) {
            Fail(Because("cannot move the earlier trace aside", errno));
            return false;
        }
    } else if (errno != ENOENT) {
        Fail(Because("cannot be created", errno));
        return false;
    }
    return StartPart();
}

void TraceWriter::Append(const TraceRecord& record, const TraceTime& time) {
    const std::string tail = FormatTraceRecordTail(record);
    brackenfold::MutexLock hold(&lock_);
    if (fd_ < 0) return;
    if (ThreadGeneration != generation_) {
        ThreadGeneration = generation_;
        ThreadNumber = ++threads_;
    }
    char stamp[TraceStampBytes];
    const size_t stampBytes =
        FormatTraceStamp(seq_ + 1, time.RealMicroseconds, time.MonotonicNanoseconds, ThreadNumber, stamp);
    // A part holds at least one record, however long.
    if (partSize_ + stampBytes + tail.size() > partBytes_ && recordsInPart_ > 0) {
        close(fd_);
        fd_ = -1;
        if (rename(path_.c_str(), (path_ + ".1").c_str()) != 0) {
            Fail(Because("cannot be rotated", errno));
            return;
        }
        ++header_.Part;
        if (!StartPart()) return;
    }
    if (WriteAll(stamp, stampBytes, tail)) {
        ++seq_;
        ++recordsInPart_;
    }
}

}  // namespace brackenfold_tap
