/*
 * Keeps a copy of what a module sends and answers it with a preset result. Callback, a static
 * function with no object passed in, reaches the single Instance, copies the message, stores it
 * under the mutex, wakes WaitForCount and then runs the listener. The queries return copies made
 * under the same mutex, so they can run while messages arrive.
 */
#include "host/message_recorder.h"

#include <string.h>

#include <atomic>

namespace brackenfold_host {

std::string KindName(const RecordedMessage& message) {
    switch (message.Kind) {
        case BRACKENFOLD_KIND_TRIGGER_EVENT:
            return "event";
        case BRACKENFOLD_KIND_LOG_RECORD:
            return "log";
        case BRACKENFOLD_KIND_CONFIGURATION:
            // Both share the kind; the announcement is the one with "Modules".
            return message.Text.find("<Modules>") != std::string::npos ? "announcement"
                                                                       : "configuration";
        default:
            return "kind " + std::to_string(message.Kind);
    }
}

namespace {
// Atomic because Now may read it on several module threads at once.
std::atomic<MessageRecorder::TimeSource> timeSource{&std::chrono::system_clock::now};
}  // namespace

void MessageRecorder::SetTimeSource(TimeSource source) { timeSource.store(source); }

std::chrono::system_clock::time_point MessageRecorder::Now() { return timeSource.load()(); }

MessageRecorder& MessageRecorder::Instance() {
    static MessageRecorder recorder;
    return recorder;
}

int32_t MessageRecorder::Callback(HostMessage* message, HostReply* reply) {
    MessageRecorder& self = Instance();
    RecordedMessage record;
    record.Kind = message->Kind;
    record.TextLength = message->TextLength;
    if (message->Text != nullptr) {
        record.Text.assign(message->Text, message->TextLength);
        // Reads one byte past the counted text, so a sender must make that byte readable even when
        // it is no NUL.
        record.TerminatedByNul = message->Text[message->TextLength] == '\0';
    }
    record.Raw.resize(sizeof(HostMessage));
    memcpy(record.Raw.data(), message, sizeof(HostMessage));
    // Copied before Status is overwritten below, so the record shows what the module handed over
    // and not the answer.
    record.Reply = *reply;
    record.Received = Now();

    std::function<void(const RecordedMessage&)> listener;
    int32_t result;
    {
        std::lock_guard<std::mutex> lock(self.mutex_);
        self.messages_.push_back(record);
        // Copied here and called after the lock is released, so a listener may call the recorder's
        // own methods without a deadlock.
        listener = self.listener_;
        result = self.result_;
        reply->Status = self.status_;
    }
    self.changed_.notify_all();
    if (listener) listener(record);
    return result;
}

void MessageRecorder::SetAnswer(int32_t result, int32_t status) {
    std::lock_guard<std::mutex> lock(mutex_);
    result_ = result;
    status_ = status;
}

void MessageRecorder::SetListener(std::function<void(const RecordedMessage&)> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
}

std::vector<RecordedMessage> MessageRecorder::Messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

std::vector<RecordedMessage> MessageRecorder::MessagesOfKind(int32_t kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RecordedMessage> result;
    for (const RecordedMessage& m : messages_) {
        if (m.Kind == kind) result.push_back(m);
    }
    return result;
}

void MessageRecorder::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
}

bool MessageRecorder::WaitForCount(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts what is stored now: after Clear the count starts again from 0, and a count of 0
    // returns true at once.
    return changed_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
}

}  // namespace brackenfold_host
