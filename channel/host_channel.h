// The way to the host: the callback that Load hands over, the compact
// printing of documents, and the delivery of a printed text with the two
// records that accompany every message.
//
// Threads: any, at once. The callback is replaced by Load before the host
// makes any other call and read without a lock; a delivery runs on the
// caller's thread, with whatever locks the caller holds.
#ifndef BRACKENFOLD_CHANNEL_HOST_CHANNEL_H
#define BRACKENFOLD_CHANNEL_HOST_CHANNEL_H

#include <stdint.h>

#include <atomic>
#include <string>

#include "brackenfold/host_interface.h"

class TiXmlDocument;

namespace brackenfold {

// The document printed with stream printing: no indentation, no line breaks.
std::string PrintCompact(const TiXmlDocument& document);

class HostChannel {
  public:
    HostChannel() = default;
    HostChannel(const HostChannel&) = delete;
    HostChannel& operator=(const HostChannel&) = delete;

    // Replaces the callback; null takes it away.
    void SetCallback(HostCallbackFn callback) { callback_.store(callback); }
    HostCallbackFn Callback() const { return callback_.load(); }

    // Hands text to the callback as a message of kind, the HostMessage and
    // the HostReply zeroed and filled on the caller's stack; text need only
    // live for the call. Returns false, having sent nothing, when no
    // callback is set; otherwise true, with *result the callback's result
    // and *status the reply's Status after the call.
    bool Deliver(const std::string& text, int32_t kind, int32_t* result, int32_t* status) const;
    // Deliver, ignoring the result and the Status: only log records look at them.
    void SendText(const std::string& text, int32_t kind) const;
    // SendText of the document printed compactly; nothing is printed while
    // no callback is set.
    void SendDocument(const TiXmlDocument& document, int32_t kind) const;

  private:
    std::atomic<HostCallbackFn> callback_{nullptr};
};

}  // namespace brackenfold

#endif
