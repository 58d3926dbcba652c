#include "tap/trace_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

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

void ReportOnce(const std::string& text) {
    const std::string line = "brackenfold-tap: " + text + "\n";
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

std::string Because(const char* what, int error) { return std::string(what) + ": " + strerror(error); }

// A record in a queue: this head, then the bytes of the strings that Sizes
// counts, in the order of ForEachQueuedString. Copied with memcpy, so the
// queue needs no alignment.
struct QueuedHead {
    uint64_t Seq;
    int64_t RealMicroseconds;
    int64_t MonotonicNanoseconds;
    uint32_t Thread;
    int32_t SenderId;
    int32_t Command;
    int32_t Result;
    int32_t Kind;
    int32_t Status;
    int32_t CallbackReturn;
    uint32_t Length;
    uint32_t Sizes[5];
    uint8_t Event;
    uint8_t Refuse;
    uint8_t Missing;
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

void Enqueue(const TraceEntry& entry, uint64_t seq, const TraceTime& time, uint32_t thread,
             std::string* queue) {
    QueuedHead head;
    memset(&head, 0, sizeof head);
    head.Seq = seq;
    head.RealMicroseconds = time.RealMicroseconds;
    head.MonotonicNanoseconds = time.MonotonicNanoseconds;
    head.Thread = thread;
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
    ForEachQueuedString(entry, [&](std::string_view text, int n) {
        head.Sizes[n] = static_cast<uint32_t>(text.size());
    });
    queue->append(reinterpret_cast<const char*>(&head), sizeof head);
    ForEachQueuedString(entry, [&](std::string_view text, int) { queue->append(text.data(), text.size()); });
}

uint64_t QueuedSeq(const char* at) {
    uint64_t seq;
    memcpy(&seq, at, sizeof seq);
    return seq;
}

// The bytes of the queued record at at.
size_t QueuedSize(const char* at) {
    QueuedHead head;
    memcpy(&head, at, sizeof head);
    size_t bytes = sizeof head;
    for (const uint32_t size : head.Sizes) bytes += size;
    return bytes;
}

// The queued record at at into record, its strings' buffers reused.
void Dequeue(const char* at, TraceRecord* record) {
    QueuedHead head;
    memcpy(&head, at, sizeof head);
    at += sizeof head;
    record->Seq = head.Seq;
    record->RealMicroseconds = head.RealMicroseconds;
    record->MonotonicNanoseconds = head.MonotonicNanoseconds;
    record->Thread = head.Thread;
    record->SenderId = head.SenderId;
    record->Command = head.Command;
    record->Result = head.Result;
    record->Kind = head.Kind;
    record->Status = head.Status;
    record->CallbackReturn = head.CallbackReturn;
    record->Length = head.Length;
    record->Event = static_cast<TraceEvent>(head.Event);
    record->Refuse = head.Refuse;
    record->Missing = head.Missing != 0;
    ForEachQueuedString(*record, [&](std::string& text, int n) {
        text.assign(at, head.Sizes[n]);
        at += head.Sizes[n];
    });
}

TraceEntry EntryOf(const TraceRecord& record) {
    TraceEntry entry;
    entry.Event = record.Event;
    entry.Export = record.Export;
    entry.SenderId = record.SenderId;
    entry.Refuse = record.Refuse;
    entry.Command = record.Command;
    entry.Length = record.Length;
    entry.Result = record.Result;
    entry.Reply = record.Reply;
    entry.Kind = record.Kind;
    entry.Status = record.Status;
    entry.CallbackReturn = record.CallbackReturn;
    entry.Name = record.Name;
    entry.Missing = record.Missing;
    entry.Error = record.Error;
    entry.Data = record.Data;
    return entry;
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

TraceWriter::TraceWriter(uint64_t partBytes, size_t threadQueueBytes)
    : partBytes_(partBytes),
      threadQueueBytes_(threadQueueBytes),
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
    {
        std::lock_guard<std::mutex> file(fileLock_);
        if (!StartPart()) return false;
    }
    lines_.resize(2 * BatchBytes);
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
    AppendEntries(&entry, &time, 1);
}

void TraceWriter::Append(const TraceEntry& first, const TraceTime& firstTime, const TraceEntry& second,
                         const TraceTime& secondTime) {
    const TraceEntry entries[] = {first, second};
    const TraceTime times[] = {firstTime, secondTime};
    AppendEntries(entries, times, 2);
}

void TraceWriter::AppendEntries(const TraceEntry* entries, const TraceTime* times, int count) {
    if (!active_.load(std::memory_order_relaxed)) return;
    size_t bytes = 0;
    for (int n = 0; n < count; ++n) bytes += QueuedBytes(entries[n]);
    const auto enqueue = [&](ThreadQueue* queue) {
        const uint64_t first = seq_.fetch_add(static_cast<uint64_t>(count)) + 1;
        for (int n = 0; n < count; ++n) {
            Enqueue(entries[n], first + static_cast<uint64_t>(n), times[n], queue->Number, &queue->Records);
        }
    };
    ThreadQueue* queue = QueueOfThisThread();
    if (queue == nullptr) {
        // A thread's first record: its number and its seq under registry_,
        // so that numbers follow the order of the threads' first records.
        std::lock_guard<std::mutex> registry(registry_);
        queues_.push_back(std::make_unique<ThreadQueue>());
        queue = queues_.back().get();
        queue->Number = ++threads_;
        std::lock_guard<std::mutex> hold(queue->Lock);
        enqueue(queue);
        ThreadGeneration = generation_;
        ThreadQueueOfWriter = queue;
        return;
    }
    std::unique_lock<std::mutex> hold(queue->Lock);
    // Room for the records, or an empty queue for more than it holds.
    while (!queue->Records.empty() && queue->Records.size() + bytes > threadQueueBytes_) {
        queue->Waiting = true;
        hold.unlock();
        WakeWriter();
        hold.lock();
        while (queue->Waiting && active_.load(std::memory_order_relaxed)) queue->Space.wait(hold);
        if (!active_.load(std::memory_order_relaxed)) return;
    }
    const size_t before = queue->Records.size();
    enqueue(queue);
    hold.unlock();
    if (before < BatchBytes && before + bytes >= BatchBytes) WakeWriter();
}

bool TraceWriter::FormatAndWrite() {
    std::lock_guard<std::mutex> file(fileLock_);
    size_t used = 0;
    for (const char* at : order_) {
        // A seq with no record: its caller's copy failed (no memory).
        if (at == nullptr) continue;
        Dequeue(at, &decoded_);
        const size_t bound = TraceLineBound(decoded_);
        if (used + bound > lines_.size()) {
            // Whole lines out, then room for at least this one.
            if (used > 0 && !WriteLines(lines_.data(), used)) return false;
            used = 0;
            if (bound > lines_.size()) lines_.resize(bound);
        }
        used += FormatTraceLine(decoded_, &lines_[used]);
    }
    return used == 0 || WriteLines(lines_.data(), used);
}

bool TraceWriter::WriteRound(uint64_t horizon, bool* took) {
    {
        std::lock_guard<std::mutex> registry(registry_);
        for (const std::unique_ptr<ThreadQueue>& queue : queues_) {
            std::lock_guard<std::mutex> hold(queue->Lock);
            if (queue->Records.empty()) {
                // An idle thread (or one gone) keeps no buffer.
                std::string().swap(queue->Records);
                continue;
            }
            taken_.emplace_back();
            if (!pool_.empty()) {
                taken_.back().swap(pool_.back());
                pool_.pop_back();
            }
            taken_.back().swap(queue->Records);
            if (queue->Waiting) {
                queue->Waiting = false;
                queue->Space.notify_all();
            }
        }
    }
    carried_.clear();
    carried_.swap(carry_);
    *took = !taken_.empty() || !carried_.empty();
    // The seqs after the last horizon up to this one are all here, each
    // once: each record goes to its place, no sort.
    order_.assign(static_cast<size_t>(horizon - lastHorizon_), nullptr);
    auto place = [this, horizon](const std::string& records) {
        for (size_t at = 0; at < records.size();) {
            const char* record = records.data() + at;
            const uint64_t seq = QueuedSeq(record);
            const size_t size = QueuedSize(record);
            if (seq > horizon) {
                carry_.append(record, size);
            } else {
                order_[static_cast<size_t>(seq - lastHorizon_ - 1)] = record;
            }
            at += size;
        }
    };
    for (const std::string& records : taken_) place(records);
    place(carried_);
    lastHorizon_ = horizon;
    const bool ok = order_.empty() || FormatAndWrite();
    for (std::string& records : taken_) {
        records.clear();
        pool_.push_back(std::move(records));
    }
    taken_.clear();
    return ok;
}

void TraceWriter::DropQueues() {
    std::lock_guard<std::mutex> registry(registry_);
    for (const std::unique_ptr<ThreadQueue>& queue : queues_) {
        std::lock_guard<std::mutex> hold(queue->Lock);
        std::string().swap(queue->Records);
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
