#include "log/send_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <tinyxml.h>

#include <atomic>

#include "channel/host_channel.h"
#include "support/fatal_error.h"
#include "support/module_constants.h"

namespace brackenfold {

namespace {

// The innermost DeferLogRecords of this thread, or null.
thread_local DeferLogRecords* CurrentDeferral = nullptr;

// The process-wide instance's channel, attached by the instance.
std::atomic<const HostChannel*> LogChannel{nullptr};

void DeliverRecord(int32_t level, const char* text) {
    const HostChannel* channel = LogChannel.load(std::memory_order_acquire);
    if (channel == nullptr || channel->Callback() == nullptr) return;

    TiXmlElement record("log_msg");
    record.SetAttribute("level", level);
    record.InsertEndChild(TiXmlText(text));
    TiXmlDocument document;
    document.InsertEndChild(TiXmlDeclaration("", "", ""));
    document.InsertEndChild(record);
    int32_t result = 0;
    int32_t status = 0;
    if (!channel->Deliver(PrintCompact(document), MessageKindLogRecord, &result, &status)) return;
    if (result != 0 || status != 0) {
        fprintf(stderr, "Brackenfold: log %s ret %d error %d\n", text, result, status);
    }
}

}  // namespace

const HostChannel* AttachLogChannel(const HostChannel* channel) {
    return LogChannel.exchange(channel, std::memory_order_acq_rel);
}

void SendLog(int32_t level, const char* format, ...) {
    char buffer[LogBufferSize];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);

    if (level == 0) {
        // The appended line end must fit: a full buffer loses its last byte.
        size_t length = strlen(buffer);
        if (length > sizeof buffer - 2) length = sizeof buffer - 2;
        buffer[length] = '\n';
        buffer[length + 1] = '\0';
        puts(buffer);
        return;
    }
    if (CurrentDeferral != nullptr) {
        CurrentDeferral->records_.emplace_back(level, buffer);
        return;
    }
    DeliverRecord(level, buffer);
}

DeferLogRecords::DeferLogRecords() : outer_(CurrentDeferral) { CurrentDeferral = this; }

DeferLogRecords::~DeferLogRecords() {
    CurrentDeferral = outer_;
    // A destructor must not throw: memory exhaustion takes the module's fatal
    // path, as it does in the exports.
    try {
        if (outer_ != nullptr) {
            for (auto& record : records_) outer_->records_.push_back(std::move(record));
            return;
        }
        for (const auto& [level, text] : records_) DeliverRecord(level, text.c_str());
    } catch (...) {
        RaiseNotEnoughMemory();
    }
}

}  // namespace brackenfold
