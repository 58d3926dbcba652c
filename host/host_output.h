// Prints what the module sends, one line per message, as text or as JSON.
#ifndef BRACKENFOLD_HOST_HOST_OUTPUT_H
#define BRACKENFOLD_HOST_HOST_OUTPUT_H

#include <stdio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "host/message_recorder.h"

namespace brackenfold_host {

enum class OutputFormat { Text, Json };

// Local time as ISO-8601 with milliseconds and UTC offset,
// e.g. "2024-05-01T14:03:07.250+02:00".
std::string FormatLocalTime(std::chrono::system_clock::time_point time);
// text as the inside of a JSON string: quotes, backslashes and control
// characters escaped; bytes that are not valid UTF-8 become \u00XX (read as
// Latin-1) so that the output is always valid JSON.
std::string JsonEscape(const std::string& text);

// Thread-safe: every Print call writes its whole line under one mutex and
// flushes it, so lines from several threads never interleave. The stream is
// borrowed and must outlive the printer.
//
// Every record is one line of the same shape. Text: "<time> <kind> <text>",
// with the control characters of the text written as \n, \r, \t or \xNN.
// JSON: {"time":..., "kind":..., "kindValue":N, "text":...}, where kindValue
// is the message's MessageKind, or 0 for the host's own records ("step",
// "note", "file").
class Printer {
  public:
    Printer(FILE* out, OutputFormat format) : out_(out), format_(format) {}

    // A message of the module.
    void PrintMessage(const RecordedMessage& message);
    // A scenario step that is about to run, e.g. "demo.scenario:12: alarm 1 1".
    void PrintStep(const std::string& step);
    // A remark of the host on a step, e.g. that the module sent nothing.
    void PrintNote(const std::string& note);
    // The contents of a file that the host shows (show-config).
    void PrintFile(const std::string& contents);

    // Called once, on the printing thread, when a write to the stream first
    // fails; every later record is dropped. Set before any printing starts.
    void SetOnFailure(std::function<void()> onFailure) { onFailure_ = std::move(onFailure); }
    // The errno of the first failed write, or 0.
    int WriteError() const { return writeError_.load(); }

  private:
    void PrintRecord(const std::string& kind, int32_t kindValue, const std::string& text,
                     std::chrono::system_clock::time_point time);

    std::mutex mutex_;
    FILE* out_;
    OutputFormat format_;
    std::function<void()> onFailure_;
    std::atomic<int> writeError_{0};
};

}  // namespace brackenfold_host

#endif
