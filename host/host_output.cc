/*
 * Turns module messages and the host's own records into one line each and writes it to the
 * borrowed stream. The public print methods supply a kind, text and time to PrintRecord, which
 * formats the line before it takes the mutex and then writes and flushes under it. The first
 * failed write is kept in writeError_ and silences the printer from then on.
 */
#include "host/host_output.h"

#include <errno.h>
#include <stdint.h>
#include <time.h>

#include "support/json_text.h"
#include "port/wide_time.h"

namespace brackenfold_host {

namespace {

void AppendHex(std::string* out, const char* prefix, unsigned value, int digits) {
    // Prefix and digits together must stay within 15 characters, or snprintf cuts the result; an
    // escape such as \x1B takes four.
    char buffer[16];
    snprintf(buffer, sizeof buffer, "%s%0*X", prefix, digits, value);
    *out += buffer;
}

// Keeps a message on one line in text mode.
std::string OneLine(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            AppendHex(&out, "\\x", byte, 2);
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string FormatLocalTime(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const int64_t totalMs = duration_cast<milliseconds>(time.time_since_epoch()).count();
    int64_t seconds = totalMs / 1000;
    int64_t ms = totalMs % 1000;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -250 ms
    // gives 0 s and -250 ms, which becomes -1 s and 750 ms.
    if (ms < 0) ms += 1000, seconds -= 1;
    // 64-bit seconds on every build: the virtual clock may stand past 2038.
    struct tm local;
    if (!brackenfold::LocalTimeAt(seconds, &local)) return "?";
    char stamp[64];
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    const long offsetMinutes = local.tm_gmtoff / 60;
    // The sign is printed separately, so the parts must be positive: -12600 s is -210 minutes,
    // shown as -03:30.
    const long magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    char rest[32];
    snprintf(rest, sizeof rest, ".%03d%c%02ld:%02ld", static_cast<int>(ms),
             offsetMinutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    return std::string(stamp) + rest;
}

void Printer::PrintMessage(const RecordedMessage& message) {
    PrintRecord(KindName(message), message.Kind, message.Text, message.Received);
}

void Printer::PrintStep(const std::string& step) {
    PrintRecord("step", 0, step, MessageRecorder::Now());
}

void Printer::PrintNote(const std::string& note) {
    PrintRecord("note", 0, note, MessageRecorder::Now());
}

void Printer::PrintFile(const std::string& contents) {
    PrintRecord("file", 0, contents, MessageRecorder::Now());
}

void Printer::PrintRecord(const std::string& kind, int32_t kindValue, const std::string& text,
                          std::chrono::system_clock::time_point time) {
    const std::string stamp = FormatLocalTime(time);
    std::string line;
    if (format_ == OutputFormat::Json) {
        line = "{\"time\":\"" + stamp + "\",\"kind\":\"" + brackenfold::JsonEscape(kind) +
               "\",\"kindValue\":" + std::to_string(kindValue) + ",\"text\":\"" +
               brackenfold::JsonEscape(text) + "\"}\n";
    } else {
        line = stamp + " " + kind + " " + OneLine(text) + "\n";
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (writeError_.load() != 0) return;
    // Cleared so that a stale errno is not recorded for this write; a failure that sets none is
    // stored as EIO, because 0 means no failure.
    errno = 0;
    if (fwrite(line.data(), 1, line.size(), out_) == line.size() && fflush(out_) == 0) return;
    writeError_.store(errno != 0 ? errno : EIO);
    // Runs with mutex_ held, so the callback must not print through this printer: it would
    // deadlock.
    if (onFailure_) onFailure_();
}

}  // namespace brackenfold_host
