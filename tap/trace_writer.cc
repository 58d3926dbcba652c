#include "tap/trace_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "port/wide_time.h"

namespace brackenfold_tap {

namespace {

// The calling thread's queue in the writer whose generation is
// ThreadGeneration. Trivial types: a thread_local with a destructor would
// need the C library's thread-exit hook, newer than the oldest glibc that
// the tap loads on.
thread_local uint64_t ThreadGeneration = 0;
thread_local void* ThreadQueueOfWriter = nullptr;
std::atomic<uint64_t> WriterGenerations{0};

std::string Because(const char* what, int error) { return std::string(what) + ": " + strerror(error); }

// A record in a queue: this head, then the bytes of the strings that Sizes
// counts, in the order of ForEachQueuedString. Copied with memcpy, so the
// queue needs no alignment.
struct QueuedHead {
    int64_t RealMicroseconds;
    int64_t MonotonicNanoseconds;
    int32_t SenderId;
    int32_t Command;
    int32_t Result;
    int32_t Kind;
    int32_t Status;
    int32_t CallbackReturn;
    uint32_t Length;
    uint32_t Sizes[5];
    int64_t Took;
    uint8_t Event;
    uint8_t Refuse;
    uint8_t Missing;
    uint8_t WithReturn;
};

template <typename Record, typename Each>
void ForEachQueuedString(Record& record, Each each) {
    each(record.Export, 0);
    each(record.Reply, 1);
    each(record.Name, 2);
    each(record.Error, 3);
    each(record.Data, 4);
}

size_t QueuedBytes(const TraceEntry& entry) {
    size_t bytes = sizeof(QueuedHead);
    ForEachQueuedString(entry, [&](std::string_view text, int) { bytes += text.size(); });
    return bytes;
}

// entry at time as a queued record at out, which holds QueuedBytes(entry).
void Enqueue(const TraceEntry& entry, const TraceTime& time, char* out) {
    QueuedHead head;
    memset(&head, 0, sizeof head);
    head.RealMicroseconds = time.RealMicroseconds;
    head.MonotonicNanoseconds = time.MonotonicNanoseconds;
    head.SenderId = entry.SenderId;
    head.Command = entry.Command;
    head.Result = entry.Result;
    head.Kind = entry.Kind;
    head.Status = entry.Status;
    head.CallbackReturn = entry.CallbackReturn;
    head.Length = entry.Length;
    head.Event = static_cast<uint8_t>(entry.Event);
    head.Refuse = entry.Refuse;
    head.Missing = entry.Missing;
    head.WithReturn = entry.WithReturn;
    head.Took = entry.Took;
    ForEachQueuedString(entry, [&](std::string_view text, int n) {
        head.Sizes[n] = static_cast<uint32_t>(text.size());
    });
    memcpy(out, &head, sizeof head);
    out += sizeof head;
    ForEachQueuedString(entry, [&](std::string_view text, int) {
        if (!text.empty()) memcpy(out, text.data(), text.size());
        out += text.size();
    });
}

// The queued record at at as an entry whose bytes stay in the queue, and its
// time.
TraceEntry Dequeue(const char* at, TraceTime* time) {
    QueuedHead head;
    memcpy(&head, at, sizeof head);
    at += sizeof head;
    time->RealMicroseconds = head.RealMicroseconds;
    time->MonotonicNanoseconds = head.MonotonicNanoseconds;
    TraceEntry entry;
    entry.SenderId = head.SenderId;
    entry.Command = head.Command;
    entry.Result = head.Result;
    entry.Kind = head.Kind;
    entry.Status = head.Status;
    entry.CallbackReturn = head.CallbackReturn;
    entry.Length = head.Length;
    entry.Event = static_cast<TraceEvent>(head.Event);
    entry.Refuse = head.Refuse;
    entry.Missing = head.Missing != 0;
    entry.WithReturn = head.WithReturn != 0;
    entry.Took = head.Took;
    ForEachQueuedString(entry, [&](std::string_view& text, int n) {
        text = std::string_view(at, head.Sizes[n]);
        at += head.Sizes[n];
    });
    return entry;
}

// How long a thread goes on deriving CLOCK_REALTIME from CLOCK_MONOTONIC
// before it reads the real-time clock again: a step of the clock shows in
// the trace this much later at most.
constexpr int64_t RealClockReadNs = 1000000;

// The calling thread's difference between the two clocks, as last read.
// Trivial types, as above.
struct ThreadClock {
    bool Read;
    int64_t MonotonicAtRead;
    int64_t RealMinusMonotonic;  // nanoseconds
};
thread_local ThreadClock ClockOfThread = {false, 0, 0};

int64_t MonotonicNow() {
    struct timespec monotonic;
    clock_gettime(CLOCK_MONOTONIC, &monotonic);
    return static_cast<int64_t>(monotonic.tv_sec) * 1000000000 + monotonic.tv_nsec;
}

// The real-time clock minus the monotonic one, in nanoseconds: the wall clock
// read between two monotonic readings, taken against their middle; read again
// (a few times at most, the closest pair kept) when the thread was held up
// between them.
int64_t RealMinusMonotonic() {
    int64_t difference = 0;
    int64_t closest = INT64_MAX;
    for (int attempt = 0; attempt < 4 && closest > 1000; ++attempt) {
        const int64_t before = MonotonicNow();
        int64_t seconds;
        int32_t microseconds;
        brackenfold::ReadWallClock(&seconds, &microseconds);
        const int64_t after = MonotonicNow();
        if (after - before < closest) {
            closest = after - before;
            difference = (seconds * 1000000 + microseconds) * 1000 - (before + (after - before) / 2);
        }
    }
    return difference;
}

// The file at path becomes path + ".1". The older part goes first: a rename
// over it would make the file system write the renamed file out at once, in
// the calling thread.
bool MoveToOlderPart(const std::string& path) {
    const std::string older = path + ".1";
    unlink(older.c_str());
    return rename(path.c_str(), older.c_str()) == 0;
}

}  // namespace

void TapReport(const std::string& text) {
    const std::string line = "brackenfold-tap: " + text + "\n";
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

TraceTime TraceTimeNow() {
    const int64_t mono = MonotonicNow();
    ThreadClock& clock = ClockOfThread;
    if (!clock.Read || mono - clock.MonotonicAtRead >= RealClockReadNs || mono < clock.MonotonicAtRead) {
        clock.Read = true;
        clock.MonotonicAtRead = mono;
        clock.RealMinusMonotonic = RealMinusMonotonic();
    }
    const int64_t real = mono + clock.RealMinusMonotonic;
    TraceTime time;
    // Microseconds rounded down, before 1970 too.
    time.RealMicroseconds = real / 1000 - (real % 1000 < 0 ? 1 : 0);
    time.MonotonicNanoseconds = mono;
    return time;
}

TraceWriter::TraceWriter(uint64_t partBytes, size_t threadQueueBytes, CallersFormat callersFormat)
    : partBytes_(partBytes),
      threadQueueBytes_(threadQueueBytes),
      callersFormat_(callersFormat),
      generation_(++WriterGenerations),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TraceWriter::~TraceWriter() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
    }
    WakeWriterThread();
    if (writer_.joinable()) writer_.join();
    if (fd_ >= 0) close(fd_);
    if (wakeFd_ >= 0) close(wakeFd_);
}

void TraceWriter::WakeWriterThread() {
    if (wakeFd_ < 0) return;
    const uint64_t one = 1;
    // A full counter already wakes the thread.
    ssize_t ignored = write(wakeFd_, &one, sizeof one);
    (void)ignored;
}

bool TraceWriter::Active() { return active_.load(std::memory_order_acquire); }

void TraceWriter::Fail(const std::string& what) {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    TapReport("the trace " + path_ + " " + what + "; the calls go on untraced");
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

bool TraceWriter::WriteLines(const char* lines, size_t count) {
    if (fd_ < 0) return false;  // failed before, and said so
    size_t start = 0;
    while (start < count) {
        // As many whole lines as the part takes, at least one.
        size_t end = start;
        uint64_t lineCount = 0;
        while (end < count) {
            const char* newline = static_cast<const char*>(memchr(lines + end, '\n', count - end));
            const size_t next = static_cast<size_t>(newline - lines) + 1;
            if ((lineCount > 0 || linesInPart_ > 0) && partSize_ + (next - start) > partBytes_) break;
            end = next;
            ++lineCount;
        }
        if (end > start) {
            if (!WriteAll(lines + start, end - start)) return false;
            linesInPart_ += lineCount;
            start = end;
        }
        if (start < count) {
            close(fd_);
            fd_ = -1;
            if (!MoveToOlderPart(path_)) {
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
        if (!MoveToOlderPart(path)) {
            Fail(Because("cannot move the earlier trace aside", errno));
            return false;
        }
    } else if (errno != ENOENT) {
        Fail(Because("cannot be created", errno));
        return false;
    }
    {
        std::lock_guard<std::mutex> file(fileLock_);
        if (!StartPart()) return false;
    }
    lines_.resize(WriteBytes);
    behind_.store(callersFormat_ == CallersFormat::Always);
    failed_ = false;
    active_.store(true, std::memory_order_release);
    writer_ = std::thread([this] { WriterLoop(); });
    return true;
}

TraceWriter::ThreadQueue* TraceWriter::QueueOfThisThread() {
    if (ThreadGeneration == generation_) return static_cast<ThreadQueue*>(ThreadQueueOfWriter);
    return nullptr;
}

void TraceWriter::WakeWriter() {
    // Once a BatchBytes of a thread's records: a writer busy with a round
    // goes on to the next one at once instead of sleeping.
    std::lock_guard<std::mutex> hold(lock_);
    wakeWanted_ = true;
    if (writerAsleep_) WakeWriterThread();
}

void TraceWriter::Append(const TraceRecord& record, const TraceTime& time) {
    Append(EntryOf(record), time);
}

void TraceWriter::Append(const TraceEntry& entry, const TraceTime& time) {
    AppendEntries(&entry, &time, 1, 1);
}

void TraceWriter::Append(const TraceEntry& first, const TraceTime& firstTime, const TraceEntry& second,
                         const TraceTime& secondTime) {
    if (first.Event == TraceEvent::Call && second.Event == TraceEvent::Return && first.Export == "Write" &&
        second.Export == "Write" && !first.WithReturn &&
        secondTime.MonotonicNanoseconds >= firstTime.MonotonicNanoseconds) {
        // One line for both, a third shorter than two.
        TraceEntry both = first;
        both.WithReturn = true;
        both.Took = secondTime.MonotonicNanoseconds - firstTime.MonotonicNanoseconds;
        both.Result = second.Result;
        both.Reply = second.Reply;
        AppendEntries(&both, &firstTime, 1, 2);
        return;
    }
    const TraceEntry entries[] = {first, second};
    const TraceTime times[] = {firstTime, secondTime};
    AppendEntries(entries, times, 2, 2);
}

void TraceWriter::AppendEntries(const TraceEntry* entries, const TraceTime* times, int count, int seqs) {
    if (!active_.load(std::memory_order_relaxed)) return;
    ThreadQueue* queue = QueueOfThisThread();
    bool format = behind_.load(std::memory_order_relaxed);
    if (callersFormat_ == CallersFormat::Alternately) format = queue != nullptr && queue->Appends++ % 2 == 1;
    // A line's tail is formatted before any lock is taken, on the stack when
    // small enough (a Write's call and return).
    char small[4096];
    std::string large;
    char* tails = nullptr;
    size_t sizes[2];
    size_t bytes = 0;
    for (int n = 0; n < count; ++n) {
        sizes[n] = format ? TraceTailBound(entries[n]) : QueuedBytes(entries[n]);
        bytes += sizes[n];
    }
    const auto formatTails = [&](uint32_t thread) {
        if (bytes > sizeof small) {
            large.resize(bytes);
            tails = &large[0];
        } else {
            tails = small;
        }
        bytes = 0;
        for (int n = 0; n < count; ++n) {
            sizes[n] = FormatTraceTail(entries[n], times[n].RealMicroseconds, times[n].MonotonicNanoseconds,
                                       thread, tails + bytes);
            bytes += sizes[n];
        }
    };
    // Under the queue's lock: the seqs, and the records where the writer
    // finds them.
    const auto enqueue = [&](ThreadQueue* queue) {
        // The seq first: a locked instruction waits for the stores before it,
        // and the copy's stores go to memory that the writer's thread read last.
        const uint64_t first = seq_.fetch_add(static_cast<uint64_t>(seqs)) + 1;
        Batch& records = queue->Records;
        size_t offset = records.Bytes.size();
        if (format) {
            records.Bytes.append(tails, bytes);
        } else {
            records.Bytes.resize(offset + bytes);
        }
        records.Index.reserve(records.Index.size() + static_cast<size_t>(count));
        for (int n = 0; n < count; ++n) {
            if (!format) Enqueue(entries[n], times[n], &records.Bytes[offset]);
            records.Index.push_back(
                QueuedRecord{first + static_cast<uint64_t>(n), offset, sizes[n], queue->Number, format});
            offset += sizes[n];
        }
    };
    if (queue == nullptr) {
        // A thread's first record: its number and its seq under registry_,
        // so that numbers follow the order of the threads' first records.
        std::lock_guard<std::mutex> registry(registry_);
        queues_.push_back(std::make_unique<ThreadQueue>());
        queue = queues_.back().get();
        queue->Number = ++threads_;
        if (format) formatTails(queue->Number);
        std::lock_guard<std::mutex> hold(queue->Lock);
        enqueue(queue);
        ThreadGeneration = generation_;
        ThreadQueueOfWriter = queue;
        return;
    }
    if (format) formatTails(queue->Number);
    std::unique_lock<std::mutex> hold(queue->Lock);
    // Room for the records, or an empty queue for more than it holds.
    while (!queue->Records.Empty() && queue->Records.Bytes.size() + bytes > threadQueueBytes_) {
        queue->Waiting = true;
        hold.unlock();
        WakeWriter();
        hold.lock();
        while (queue->Waiting && active_.load(std::memory_order_relaxed)) queue->Space.wait(hold);
        if (!active_.load(std::memory_order_relaxed)) return;
    }
    const size_t before = queue->Records.Bytes.size();
    enqueue(queue);
    hold.unlock();
    if (before < BatchBytes && before + bytes >= BatchBytes) WakeWriter();
}

bool TraceWriter::FormatAndWrite() {
    std::lock_guard<std::mutex> file(fileLock_);
    size_t used = 0;
    uint64_t seq = lastHorizon_ - order_.size();
    for (const Placed& placed : order_) {
        ++seq;
        // A seq with no record: its caller's copy failed (no memory).
        if (placed.Record == nullptr) continue;
        TraceTime time;
        TraceEntry entry;
        if (!placed.Formatted) entry = Dequeue(placed.Record, &time);
        const size_t bound = TraceSeqBytes + (placed.Formatted ? placed.Length : TraceTailBound(entry));
        if (used + bound > lines_.size()) {
            // Whole lines out, then room for at least this one.
            if (used > 0 && !WriteLines(lines_.data(), used)) return false;
            used = 0;
            if (bound > lines_.size()) lines_.resize(bound);
        }
        used += FormatTraceSeq(seq, &lines_[used]);
        if (placed.Formatted) {
            memcpy(&lines_[used], placed.Record, placed.Length);
            used += placed.Length;
        } else {
            used += FormatTraceTail(entry, time.RealMicroseconds, time.MonotonicNanoseconds, placed.Thread,
                                    &lines_[used]);
        }
    }
    const bool ok = used == 0 || WriteLines(lines_.data(), used);
    // A line far longer than the rest (a file's bytes) keeps no memory.
    if (lines_.size() > WriteBytes) {
        lines_.resize(WriteBytes);
        lines_.shrink_to_fit();
    }
    return ok;
}

bool TraceWriter::WriteRound(uint64_t horizon, bool* took) {
    {
        std::lock_guard<std::mutex> registry(registry_);
        for (const std::unique_ptr<ThreadQueue>& queue : queues_) {
            std::lock_guard<std::mutex> hold(queue->Lock);
            if (queue->Records.Empty()) {
                // An idle thread (or one gone) keeps no buffer.
                Batch().Swap(queue->Records);
                continue;
            }
            taken_.emplace_back();
            if (!pool_.empty()) {
                taken_.back().Swap(pool_.back());
                pool_.pop_back();
            }
            taken_.back().Swap(queue->Records);
            if (queue->Waiting) {
                queue->Waiting = false;
                queue->Space.notify_all();
            }
        }
    }
    if (callersFormat_ == CallersFormat::WhenBehind) {
        size_t largest = 0;
        for (const Batch& records : taken_) largest = std::max(largest, records.Bytes.size());
        // A writer that keeps up takes a queue soon after it reaches
        // BatchBytes.
        if (largest > 3 * BatchBytes) {
            behind_.store(true, std::memory_order_relaxed);
        } else if (largest <= 2 * BatchBytes) {
            behind_.store(false, std::memory_order_relaxed);
        }
    }
    carried_.Clear();
    carried_.Swap(carry_);
    *took = !taken_.empty() || !carried_.Empty();
    // The seqs after the last horizon up to this one are all here, each
    // once: each record goes to its place, no sort.
    order_.assign(static_cast<size_t>(horizon - lastHorizon_), Placed());
    auto place = [this, horizon](const Batch& records) {
        for (const QueuedRecord& record : records.Index) {
            const char* bytes = records.Bytes.data() + record.Offset;
            if (record.Seq > horizon) {
                carry_.Index.push_back(QueuedRecord{record.Seq, carry_.Bytes.size(), record.Length,
                                                    record.Thread, record.Formatted});
                carry_.Bytes.append(bytes, record.Length);
            } else {
                order_[static_cast<size_t>(record.Seq - lastHorizon_ - 1)] =
                    Placed{bytes, record.Length, record.Thread, record.Formatted};
            }
        }
    };
    for (const Batch& records : taken_) place(records);
    place(carried_);
    lastHorizon_ = horizon;
    const bool ok = order_.empty() || FormatAndWrite();
    for (Batch& records : taken_) {
        records.Clear();
        pool_.push_back(std::move(records));
    }
    taken_.clear();
    return ok;
}

void TraceWriter::DropQueues() {
    std::lock_guard<std::mutex> registry(registry_);
    for (const std::unique_ptr<ThreadQueue>& queue : queues_) {
        std::lock_guard<std::mutex> hold(queue->Lock);
        Batch().Swap(queue->Records);
        queue->Waiting = false;
        queue->Space.notify_all();
    }
}

void TraceWriter::WriterLoop() {
    for (;;) {
        bool stopping;
        {
            std::unique_lock<std::mutex> hold(lock_);
            if (!stop_ && !flushWanted_ && !wakeWanted_) {
                // A wake written after the flags were read stays in the
                // eventfd's counter, so poll returns at once for it.
                writerAsleep_ = true;
                hold.unlock();
                struct pollfd wake = {wakeFd_, POLLIN, 0};
                poll(&wake, wakeFd_ >= 0 ? 1 : 0, FlushIntervalMs);
                uint64_t count;
                if (wakeFd_ >= 0 && read(wakeFd_, &count, sizeof count) < 0) count = 0;
                hold.lock();
                writerAsleep_ = false;
            }
            wakeWanted_ = false;
            flushWanted_ = false;
            stopping = stop_;
        }
        // Every seq up to the horizon was taken under a queue lock that this
        // round takes after it: all of them are in the queues or the carry.
        const uint64_t horizon = seq_.load();
        bool took = false;
        bool ok;
        try {
            ok = WriteRound(horizon, &took);
        } catch (...) {
            // No memory for the round's buffers: the trace ends, the host goes on.
            std::lock_guard<std::mutex> file(fileLock_);
            if (fd_ >= 0) Fail(Because("cannot be written", ENOMEM));
            ok = false;
        }
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (!ok) {
                failed_ = true;
                active_.store(false);
            } else {
                written_ = horizon;
            }
        }
        drained_.notify_all();
        if (!ok) {
            DropQueues();
            return;
        }
        if (stopping && !took) return;
    }
}

void TraceWriter::Flush() {
    std::unique_lock<std::mutex> hold(lock_);
    const uint64_t target = seq_.load();
    if (!opened_ || failed_ || written_ >= target) return;
    flushWanted_ = true;
    WakeWriterThread();
    while (!failed_ && written_ < target) drained_.wait(hold);
}

}  // namespace brackenfold_tap
