// --fail-on-log: counts the module's log records at or above a level.
#ifndef BRACKENFOLD_HOST_LOG_THRESHOLD_H
#define BRACKENFOLD_HOST_LOG_THRESHOLD_H

#include <stdint.h>

#include <atomic>
#include <string>

#include "host/message_recorder.h"

namespace brackenfold_host {

// The "level" attribute of a log record's text (<?xml ?><log_msg level="75">
// ...); false when the log_msg start tag has none that is a whole integer.
bool ReadLogLevel(const std::string& text, int32_t* level);

// Thread-safe: Observe may be called on every thread that the module sends on.
class LogThreshold {
  public:
    explicit LogThreshold(int32_t level) : level_(level) {}

    // Counts message when it is a log record at level or above, or one whose
    // level cannot be read (a smoke test should not pass on it unseen).
    void Observe(const RecordedMessage& message);
    int32_t Level() const { return level_; }
    // The log records counted so far.
    uint64_t Count() const { return count_.load(); }

  private:
    const int32_t level_;
    std::atomic<uint64_t> count_{0};
};

}  // namespace brackenfold_host

#endif
