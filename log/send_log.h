// Log records to the host: a printf-style text in a "log_msg" document of
// kind 64, reported on standard error when the host does not take it.
#ifndef BRACKENFOLD_LOG_SEND_LOG_H
#define BRACKENFOLD_LOG_SEND_LOG_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace brackenfold {

class HostChannel;

// Bytes of the formatting buffer, NUL included: texts are cut to 511 bytes.
constexpr size_t LogBufferSize = 512;
// The level of the module's own messages.
constexpr int32_t ErrorLogLevel = 75;

// Formats into a 512-byte buffer. Level 0 writes the text and an empty line to
// standard output (cut so that its line end fits) and sends nothing. Any other
// level sends the record through the attached channel, or holds it back while
// a DeferLogRecords scope lives on the calling thread; a non-zero result or
// Status writes "Brackenfold: log %s ret %d error %d\n" to standard error.
// Nothing is sent while no channel is attached or it has no callback. Takes
// no lock; callable on any thread, with or without InstanceLock held.
// The channel that SendLog delivers through: the process-wide instance's,
// which attaches it when it becomes that instance (null detaches). The
// channel must outlive its attachment. Returns the channel attached before.
// Thread-safe.
const HostChannel* AttachLogChannel(const HostChannel* channel);

void SendLog(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Holds back the records that SendLog makes on this thread while the object
// lives and delivers them, in the order made, when it is destroyed. Declared
// before the lock guard of the same block, it ends after the unlock, so that
// records made under InstanceLock reach the host without it. Scopes nest: an
// inner scope hands its records to the outer one, and only the outermost
// delivers. Lives on the stack of the thread that made it; other threads'
// records are not affected. Running out of memory while delivering ends the
// process through the fatal path.
class DeferLogRecords {
  public:
    DeferLogRecords();
    ~DeferLogRecords();
    DeferLogRecords(const DeferLogRecords&) = delete;
    DeferLogRecords& operator=(const DeferLogRecords&) = delete;

  private:
    friend void SendLog(int32_t level, const char* format, ...);

    std::vector<std::pair<int32_t, std::string>> records_;
    DeferLogRecords* const outer_;
};

}  // namespace brackenfold

#endif
