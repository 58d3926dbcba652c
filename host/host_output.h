// Prints what the module sends, one line per message, as text or as JSON.
#ifndef BRACKENFOLD_HOST_HOST_OUTPUT_H
#define BRACKENFOLD_HOST_HOST_OUTPUT_H

#include <stdio.h>

#include <chrono>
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

// Thread-safe: every Print call writes its whole line (or block) under one
// mutex and flushes it, so lines from several threads never interleave. The
// stream is borrowed and must outlive the printer.
class Printer {
  public:
    Printer(FILE* out, OutputFormat format) : out_(out), format_(format) {}

    // Text: "<time> <kind> <text>", control characters of the text written as
    // \n, \r, \t or \xNN so that one message stays one line.
    // JSON: {"time":..., "kind":..., "kindValue":N, "text":...}.
    void PrintMessage(const RecordedMessage& message);
    // A file that the host shows (show-config). Text: a header line
    // "<time> file <name>" and the contents as they are. JSON: one object
    // {"time":..., "kind":"file", "name":..., "text":...}.
    void PrintFile(const std::string& name, const std::string& contents);

  private:
    void WriteLocked(const std::string& bytes);

    std::mutex mutex_;
    FILE* out_;
    OutputFormat format_;
};

}  // namespace brackenfold_host

#endif
