// Appends records to a trace file (tap/trace_format.h) in two parts of a
// bounded size: when the current part would grow past its size it becomes
// path + ".1" (the older part before it is dropped) and a new part starts,
// its header's "part" one more.
//
// A caller's Append formats its record and adds the line to a buffer in
// memory; a thread of the writer's own moves the buffer to the file at least
// every FlushInterval, with write(2) on a descriptor opened with O_APPEND and
// only ever whole lines in one call, so a process killed at any moment
// leaves whole lines behind it (at most the last one torn by the kernel) and
// loses at most the records of its last FlushInterval. No caller waits for
// the disk unless the buffer holds BufferLimitBytes.
//
// The files are created with mode 0600 (they hold alarm payloads); an
// existing file at path that is not a regular file of the effective user is
// not touched, and a symbolic link there is not followed. A trace that
// cannot be opened or written costs its callers nothing: one line
// "brackenfold-tap: ..." goes to standard error, once, and every later Append
// does nothing.
//
// Thread-safe: Append may be called from any number of threads at once. One
// lock (lock_) orders the lines, their seq and the threads' numbers; only
// the writer's thread touches the file after Open.
#ifndef BRACKENFOLD_TAP_TRACE_WRITER_H
#define BRACKENFOLD_TAP_TRACE_WRITER_H

#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "tap/trace_format.h"

namespace brackenfold_tap {

// The size past which a part is rotated: 64 MiB, so that a trace keeps
// between 64 and 128 MiB of the latest records.
constexpr uint64_t TracePartBytes = 64ull << 20;
// How long a record may wait in memory before it is written.
constexpr int FlushIntervalMs = 2;
// Appends wait for the writer's thread while the buffer holds this much.
constexpr size_t BufferLimitBytes = 16u << 20;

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

    // Returns when every line appended before the call is in the file (or
    // the trace has failed).
    void Flush();

    // False once the trace has failed (or was never opened).
    bool Active();

  private:
    void WriterLoop();
    // Writes lines (whole lines only) to the parts, rotating where a part
    // would grow past partBytes_. Called on the writer's thread only.
    bool WriteLines(const std::string& lines);
    bool WriteAll(const char* bytes, size_t count);
    bool StartPart();
    // Closes the part and reports "the trace <path> <what>", once.
    void Fail(const std::string& what);

    const uint64_t partBytes_;
    const uint64_t generation_;  // tells this writer's thread numbers from another's

    std::mutex lock_;
    std::condition_variable wake_;     // the writer's thread: the buffer is full, or stop
    std::condition_variable drained_;  // appenders and Flush: a buffer was written
    bool opened_ = false;              // guarded by lock_
    bool failed_ = false;              // guarded by lock_
    bool stop_ = false;                // guarded by lock_
    std::string pending_;              // guarded by lock_: whole lines not yet written
    uint64_t seq_ = 0;                 // guarded by lock_
    uint64_t written_ = 0;             // guarded by lock_: seq of the last line written
    uint32_t threads_ = 0;             // guarded by lock_
    std::thread writer_;

    // The writer's thread's own after Open.
    int fd_ = -1;
    std::string path_;
    TraceRecord header_;
    uint64_t partSize_ = 0;
    uint64_t linesInPart_ = 0;
};

}  // namespace brackenfold_tap

#endif
