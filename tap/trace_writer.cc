#include "tap/trace_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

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

std::string Because(const char* what, int error) { return std::string(what) + ": " + strerror(error); }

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
    {
        std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
    }
    wake_.notify_one();
    if (writer_.joinable()) writer_.join();
    if (fd_ >= 0) close(fd_);
}

bool TraceWriter::Active() {
    std::lock_guard<std::mutex> hold(lock_);
    return opened_ && !failed_;
}

void TraceWriter::Fail(const std::string& what) {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    ReportOnce("the trace " + path_ + " " + what + "; the calls go on untraced");
}

bool TraceWriter::WriteAll(const char* bytes, size_t count) {
    ssize_t written;
    do {
        written = write(fd_, bytes, count);
    } while (written < 0 && errno == EINTR);
    if (written < 0) {
        Fail(Because("cannot be written", errno));
        return false;
    }
    // A short write leaves a torn line that no later line may follow.
    if (static_cast<size_t>(written) != count) {
        Fail(Because("cannot be written", ENOSPC));
        return false;
    }
    partSize_ += count;
    return true;
}

bool TraceWriter::StartPart() {
    fd_ = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        Fail(Because("cannot be created", errno));
        return false;
    }
    partSize_ = 0;
    linesInPart_ = 0;
    const std::string header = FormatTraceRecord(header_);
    return WriteAll(header.data(), header.size());
}

bool TraceWriter::WriteLines(const std::string& lines) {
    size_t start = 0;
    while (start < lines.size()) {
        // As many whole lines as the part takes, at least one.
        size_t end = start;
        uint64_t lineCount = 0;
        while (end < lines.size()) {
            const size_t next = lines.find('\n', end) + 1;
            if ((lineCount > 0 || linesInPart_ > 0) && partSize_ + (next - start) > partBytes_) break;
            end = next;
            ++lineCount;
        }
        if (end > start) {
            if (!WriteAll(lines.data() + start, end - start)) return false;
            linesInPart_ += lineCount;
            start = end;
        }
        if (start < lines.size()) {
            close(fd_);
            fd_ = -1;
            if (rename(path_.c_str(), (path_ + ".1").c_str()) != 0) {
                Fail(Because("cannot be rotated", errno));
                return false;
            }
            ++header_.Part;
            if (!StartPart()) return false;
        }
    }
    return true;
}

bool TraceWriter::Open(const std::string& path, const TraceRecord& header) {
    std::lock_guard<std::mutex> hold(lock_);
    if (opened_) return !failed_;
    opened_ = true;
    failed_ = true;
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
    if (!StartPart()) return false;
    failed_ = false;
    writer_ = std::thread([this] { WriterLoop(); });
    return true;
}

void TraceWriter::WriterLoop() {
    std::unique_lock<std::mutex> hold(lock_);
    std::string lines;
    for (;;) {
        wake_.wait_for(hold, std::chrono::milliseconds(FlushIntervalMs),
                       [this] { return stop_ || pending_.size() >= BufferLimitBytes / 4; });
        if (pending_.empty()) {
            if (stop_) return;
            continue;
        }
        lines.clear();
        lines.swap(pending_);
        const uint64_t last = seq_;
        drained_.notify_all();
        hold.unlock();
        const bool ok = WriteLines(lines);
        hold.lock();
        written_ = last;
        if (!ok) {
            failed_ = true;
            pending_.clear();
            pending_.shrink_to_fit();
        }
        drained_.notify_all();
        if (!ok) return;
    }
}

void TraceWriter::Append(const TraceRecord& record, const TraceTime& time) {
    // Everything but the seq is formatted before the lock is taken; the
    // times and the thread's number too when the thread has one.
    char times[TraceStampBytes];
    const bool numbered = ThreadGeneration == generation_;
    size_t timesBytes = numbered ? FormatTraceTimes(time.RealMicroseconds, time.MonotonicNanoseconds,
                                                    ThreadNumber, times)
                                 : 0;
    const std::string tail = FormatTraceRecordTail(record);
    std::unique_lock<std::mutex> hold(lock_);
    if (!opened_ || failed_) return;
    while (pending_.size() >= BufferLimitBytes && !failed_) {
        wake_.notify_one();
        drained_.wait(hold);
    }
    if (failed_) return;
    if (!numbered) {
        // A thread's first record: its number, given in the order written.
        ThreadGeneration = generation_;
        ThreadNumber = ++threads_;
        timesBytes = FormatTraceTimes(time.RealMicroseconds, time.MonotonicNanoseconds, ThreadNumber,
                                      times);
    }
    char seq[TraceStampBytes];
    const size_t seqBytes = FormatTraceSeq(++seq_, seq);
    pending_.reserve(pending_.size() + seqBytes + timesBytes + tail.size());
    pending_.append(seq, seqBytes);
    pending_.append(times, timesBytes);
    pending_ += tail;
    if (pending_.size() >= BufferLimitBytes / 4) wake_.notify_one();
}

void TraceWriter::Flush() {
    std::unique_lock<std::mutex> hold(lock_);
    const uint64_t target = seq_;
    wake_.notify_one();
    while (!failed_ && written_ < target) {
        wake_.notify_one();
        drained_.wait_for(hold, std::chrono::milliseconds(FlushIntervalMs));
    }
}

}  // namespace brackenfold_tap
