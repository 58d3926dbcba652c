// Appends records to a trace file (tap/trace_format.h) in two parts of a
// bounded size: when the current part would grow past its size it becomes
// path + ".1" (the older part before it is dropped) and a new part starts,
// its header's "part" one more.
//
// Every line reaches the file with one write(2) on a descriptor opened with
// O_APPEND, so a process killed at any moment leaves whole lines behind it,
// at most the last one torn by the kernel. The files are created with mode
// 0600 (they hold alarm payloads); an existing file at path that is not a
// regular file of the effective user is not touched, and a symbolic link
// there is not followed.
//
// A trace that cannot be opened or written costs its caller nothing: one
// line "brackenfold-tap: ..." goes to standard error, once, and every later
// Append does nothing.
//
// Thread-safe: Append may be called from any number of threads at once. One
// lock (TraceWriter::lock_) orders the lines, their seq and thread numbers,
// and the rotation; a record is formatted before the lock is taken.
#ifndef BRACKENFOLD_TAP_TRACE_WRITER_H
#define BRACKENFOLD_TAP_TRACE_WRITER_H

#include <stdint.h>

#include <string>

#include "support/shared_mutex.h"
#include "support/thread_annotations.h"
#include "tap/trace_format.h"

namespace brackenfold_tap {

// The size past which a part is rotated: 64 MiB, so that a trace keeps
// between 64 and 128 MiB of the latest records.
constexpr uint64_t TracePartBytes = 64ull << 20;

// CLOCK_REALTIME in microseconds and CLOCK_MONOTONIC in nanoseconds, now.
struct TraceTime {
    int64_t RealMicroseconds = 0;
    int64_t MonotonicNanoseconds = 0;
};
TraceTime TraceTimeNow();

class TraceWriter {
  public:
    // Writes nothing until Open. partBytes: the rotation size (tests pass a
    // small one).
    explicit TraceWriter(uint64_t partBytes = TracePartBytes);
    ~TraceWriter();
    TraceWriter(const TraceWriter&) = delete;
    TraceWriter& operator=(const TraceWriter&) = delete;

    // Starts the trace at path with header (its Part is set to 1): an earlier
    // file at path (a trace of an earlier run) becomes path + ".1". False,
    // after the one line on standard error, when the trace cannot be started;
    // Append then does nothing. Only the first call does anything.
    bool Open(const std::string& path, const TraceRecord& header);

    // Writes record (not a header) as the next line, stamped with its place
    // (seq), time and the calling thread's number: 1, 2, ... in the order in
    // which threads first append.
    void Append(const TraceRecord& record, const TraceTime& time);

    // False once the trace has failed (or was never opened).
    bool Active();

  private:
    // Closes the part and reports "the trace <path> <what>", once.
    void Fail(const std::string& what) REQUIRES(lock_);
    // Opens a new part at path_ (O_EXCL) and writes its header.
    bool StartPart() REQUIRES(lock_);
    bool WriteAll(const char* first, size_t firstBytes, const std::string& second) REQUIRES(lock_);

    const uint64_t partBytes_;
    brackenfold::SharedMutex lock_;
    bool opened_ GUARDED_BY(lock_) = false;
    int fd_ GUARDED_BY(lock_) = -1;
    std::string path_ GUARDED_BY(lock_);
    TraceRecord header_ GUARDED_BY(lock_);
    const uint64_t generation_;  // tells this writer's thread numbers from another's
    uint64_t partSize_ GUARDED_BY(lock_) = 0;
    uint64_t recordsInPart_ GUARDED_BY(lock_) = 0;
    uint64_t seq_ GUARDED_BY(lock_) = 0;
    uint32_t threads_ GUARDED_BY(lock_) = 0;
};

}  // namespace brackenfold_tap

#endif
