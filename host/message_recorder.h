// Records every message that a module sends through its HostCallback.
// Thread-safe: the callback may be entered from several threads at once.
#ifndef BRACKENFOLD_HOST_MESSAGE_RECORDER_H
#define BRACKENFOLD_HOST_MESSAGE_RECORDER_H

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "brackenfold/host_interface.h"

namespace brackenfold_host {

struct RecordedMessage {
    int32_t Kind = 0;
    uint32_t TextLength = 0;
    std::string Text;              // copied up to TextLength
    bool TerminatedByNul = false;  // Text[TextLength] was 0
    std::vector<uint8_t> Raw;      // the whole HostMessage as received
    HostReply Reply{};             // the reply as received
    std::chrono::system_clock::time_point Received;
};

// "event", "log", "configuration", "announcement" or "kind N".
std::string KindName(const RecordedMessage& message);

class MessageRecorder {
  public:
    // The one recorder that Callback feeds.
    static MessageRecorder& Instance();
    // The HostCallback to hand to a module.
    static int32_t Callback(HostMessage* message, HostReply* reply);

    // The clock that stamps RecordedMessage::Received and the host's own
    // records: std::chrono::system_clock::now unless set (the virtual clock
    // sets its own, which also reads past 2038 where time_t has 32 bits).
    // Set before any message comes.
    using TimeSource = std::chrono::system_clock::time_point (*)();
    static void SetTimeSource(TimeSource source);
    static std::chrono::system_clock::time_point Now();

    // What the callback answers: its return value and the Status it writes.
    void SetAnswer(int32_t result, int32_t status);
    // Called on the module's thread for every message, after it is recorded.
    void SetListener(std::function<void(const RecordedMessage&)> listener);
    std::vector<RecordedMessage> Messages() const;
    // The messages of one kind, in order of arrival.
    std::vector<RecordedMessage> MessagesOfKind(int32_t kind) const;
    void Clear();
    // Waits until at least count messages are recorded; false on time-out.
    bool WaitForCount(size_t count, std::chrono::milliseconds timeout) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<RecordedMessage> messages_;
    std::function<void(const RecordedMessage&)> listener_;
    int32_t result_ = 0;
    int32_t status_ = 0;
};

}  // namespace brackenfold_host

#endif
