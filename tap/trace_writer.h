// Appends records to a trace file (tap/trace_format.h) in two parts of a
// bounded size: when the current part would grow past its size the older
// part is removed (first: a rename over it makes ext4 write the renamed part
// out at once), the current one becomes path + ".1" and a new part starts,
// its header's "part" one more.
//
// A caller's Append copies its record into a queue of its thread's own and
// takes its seq from one counter there; no lock is shared between callers.
// The writer's own thread takes every thread's queue at least every
// FlushInterval (sooner when a queue holds BatchBytes), puts the records in
// seq order, formats their lines and writes them, WriteBytes at a time, so
// that a caller pays for a copy and not for the JSON. Only while the writer is behind (a queue held
// more than 3 BatchBytes when it was taken, until a round takes none with
// more than 2 BatchBytes) do callers format their lines themselves, all but the
// seq, so that one thread does not limit how many calls a second can be
// traced. A caller whose queue holds threadQueueBytes waits for the writer:
// records are never dropped. Lines go to the file in seq order, with write(2)
// on a descriptor opened with O_APPEND and only ever whole lines in one call,
// so a process killed at any moment leaves whole lines behind it (at most the
// last one torn by the kernel) and loses at most what was queued or being
// formatted: the records of the last FlushInterval, more when the writer is
// behind, at most threadQueueBytes of records a thread and the round in the
// writer's hands.
//
// The files are created with mode 0600 (they hold alarm payloads); an
// existing file at path that is not a regular file of the effective user is
// not touched, and a symbolic link there is not followed. A trace that
// cannot be opened or written costs its callers nothing: one line
// "brackenfold-tap: ..." goes to standard error, once, and every later Append
// does nothing.
//
// Thread-safe: Append may be called from any number of threads at once.
// Each thread's queue has its lock, taken by its thread for the copy and by
// the writer's thread to take the records; registry_ (taken before a
// queue's lock) the list of queues and the threads' numbers; lock_ the
// writer's state; fileLock_ the file, written by the writer's thread alone
// after Open.
#ifndef BRACKENFOLD_TAP_TRACE_WRITER_H
#define BRACKENFOLD_TAP_TRACE_WRITER_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tap/trace_format.h"

namespace brackenfold_tap {

// The size past which a part is rotated: 64 MiB, so that a trace keeps
// between 64 and 128 MiB of the latest records.
constexpr uint64_t TracePartBytes = 64ull << 20;
// How long a record may wait in memory before it is written; how many bytes
// of a thread's queued records wake the writer, and how many make the thread
// wait for it.
constexpr int FlushIntervalMs = 2;
constexpr size_t BatchBytes = 64u << 10;
constexpr size_t ThreadQueueBytes = 1u << 20;
// How many bytes of lines the writer's thread hands to one write(2).
constexpr size_t WriteBytes = 1u << 20;

// One line on standard error: "brackenfold-tap: " and text.
void TapReport(const std::string& text);

// CLOCK_REALTIME in microseconds and CLOCK_MONOTONIC in nanoseconds, now.
// One clock read: the real time is the monotonic time plus the difference
// between the clocks that this thread read at most 1 ms (of the monotonic
// clock) before, so a step of the real-time clock shows in the trace within
// 1 ms.
struct TraceTime {
    int64_t RealMicroseconds = 0;
    int64_t MonotonicNanoseconds = 0;
};
TraceTime TraceTimeNow();

class TraceWriter {
  public:
    // Writes nothing until Open. partBytes: the rotation size;
    // threadQueueBytes: how much a thread may have queued (tests pass small
    // ones).
    // callersFormat: whether callers format their lines while the writer is
    // behind (WhenBehind), always (Always), never (Never) or every other
    // Append of a thread (Alternately); tests force the last three.
    enum class CallersFormat { WhenBehind, Always, Never, Alternately };
    explicit TraceWriter(uint64_t partBytes = TracePartBytes,
                         size_t threadQueueBytes = ThreadQueueBytes,
                         CallersFormat callersFormat = CallersFormat::WhenBehind);
    // Writes what is buffered, stops the writer's thread, closes the file.
    ~TraceWriter();
    TraceWriter(const TraceWriter&) = delete;
    TraceWriter& operator=(const TraceWriter&) = delete;

    // Starts the trace at path with header (its Part is set to 1): an earlier
    // file at path (a trace of an earlier run) becomes path + ".1"; the
    // header is written before Open returns. False, after the one line on
    // standard error, when the trace cannot be started; Append then does
    // nothing. Only the first call does anything.
    bool Open(const std::string& path, const TraceRecord& header);

    // Adds record (not a header) as the next line, stamped with its place
    // (seq), time and the calling thread's number: 1, 2, ... in the order in
    // which threads first append.
    void Append(const TraceRecord& record, const TraceTime& time);
    void Append(const TraceEntry& entry, const TraceTime& time);
    // first and then second with consecutive seqs, for the price of one
    // Append: one line when they are a Write's call and its return
    // (TraceRecord::WithReturn), else two.
    void Append(const TraceEntry& first, const TraceTime& firstTime, const TraceEntry& second,
                const TraceTime& secondTime);

    // Returns when every line appended before the call is in the file (or
    // the trace has failed).
    void Flush();

    // False once the trace has failed (or was never opened).
    bool Active();

  private:
    // Records as a queue holds them: each record's fields and bytes as the
    // caller gave them, or its line's tail, one after the other in Bytes, and for each its seq,
    // place and thread in Index, so that the writer's thread reads the seqs
    // without walking the records.
    struct QueuedRecord {
        uint64_t Seq;
        size_t Offset;
        size_t Length;
        uint32_t Thread;
        bool Formatted;  // the bytes are the line's tail (FormatTraceTail)
    };
    struct Batch {
        std::string Bytes;
        std::vector<QueuedRecord> Index;
        bool Empty() const { return Index.empty(); }
        void Clear() {
            Bytes.clear();
            Index.clear();
        }
        void Swap(Batch& other) {
            Bytes.swap(other.Bytes);
            Index.swap(other.Index);
        }
    };
    // A record of this round, in its place.
    struct Placed {
        const char* Record = nullptr;  // nullptr: no record has this seq
        size_t Length = 0;
        uint32_t Thread = 0;
        bool Formatted = false;
    };

    // One thread's records not yet taken by the writer.
    struct alignas(64) ThreadQueue {
        std::mutex Lock;
        std::condition_variable Space;  // the thread waits for room
        Batch Records;                  // guarded by Lock
        bool Waiting = false;           // guarded by Lock
        uint32_t Number = 0;
        uint64_t Appends = 0;           // the thread's own (Alternately)
    };

    // The calling thread's queue, made and numbered on its first record.
    ThreadQueue* QueueOfThisThread();
    // Queues count entries (one or two) with consecutive seqs, seqs of them
    // taken (a line that carries a Write's return takes two).
    void AppendEntries(const TraceEntry* entries, const TraceTime* times, int count, int seqs);
    void WakeWriter();
    // Wakes the writer's thread from its poll (or makes its next poll return).
    void WakeWriterThread();
    void WriterLoop();
    // Takes every queue's records and writes those with seq up to horizon
    // in seq order; later ones (a thread that took its seq after horizon was
    // read) wait in carry_ for the next round. False when the trace failed;
    // *took: whether there was anything. Writer's thread only.
    bool WriteRound(uint64_t horizon, bool* took);
    bool FormatAndWrite();
    // Writes lines (whole lines only) to the parts, rotating where a part
    // would grow past partBytes_. REQUIRES: fileLock_ held.
    bool WriteLines(const char* lines, size_t count);
    bool WriteAll(const char* bytes, size_t count);
    bool StartPart();
    // Closes the part and reports "the trace <path> <what>", once.
    void Fail(const std::string& what);
    // After a failure: empties the queues and lets their threads go.
    void DropQueues();

    const uint64_t partBytes_;
    const size_t threadQueueBytes_;
    const CallersFormat callersFormat_;
    const uint64_t generation_;  // tells this writer's thread numbers from another's

    // On cache lines of their own: every Append reads active_ and behind_,
    // which seldom change, and takes a seq from seq_.
    alignas(64) std::atomic<bool> active_{false};  // opened and not failed
    std::atomic<bool> behind_{false};              // set by the writer's thread
    alignas(64) std::atomic<uint64_t> seq_{0};     // taken under the taking thread's queue lock
    alignas(64) std::mutex registry_;

    std::vector<std::unique_ptr<ThreadQueue>> queues_;  // guarded by registry_
    uint32_t threads_ = 0;                              // guarded by registry_

    std::mutex lock_;
    // The writer's thread sleeps in poll on this eventfd, for FlushIntervalMs
    // at most: a relative time-out that the kernel keeps, so that no clock
    // that the process reads (a host's virtual clock among them) can stretch
    // it or spin it. Written to wake the thread for work, a flush or the stop;
    // -1 when it could not be made (the thread then only wakes on time).
    int wakeFd_ = -1;
    std::condition_variable drained_;  // Flush: a round was written
    bool opened_ = false;              // guarded by lock_
    bool failed_ = false;              // guarded by lock_
    bool stop_ = false;                // guarded by lock_
    bool wakeWanted_ = false;          // guarded by lock_
    bool writerAsleep_ = false;        // guarded by lock_
    bool flushWanted_ = false;         // guarded by lock_
    uint64_t written_ = 0;             // guarded by lock_: every seq up to it is written
    std::thread writer_;

    // The writer's thread's own after Open.
    std::vector<Batch> taken_;          // records taken from the queues this round
    std::vector<Batch> pool_;           // emptied buffers given back to the queues
    Batch carry_;                       // records past the last round's horizon
    Batch carried_;                     // the carry being read
    uint64_t lastHorizon_ = 0;          // every seq up to it is written
    std::vector<Placed> order_;         // [seq - lastHorizon_ - 1]
    std::string lines_;                 // the round's lines, WriteBytes at a time

    std::mutex fileLock_;
    // Guarded by fileLock_ after Open.
    int fd_ = -1;
    std::string path_;
    TraceRecord header_;
    uint64_t partSize_ = 0;
    uint64_t linesInPart_ = 0;
};

}  // namespace brackenfold_tap

#endif
