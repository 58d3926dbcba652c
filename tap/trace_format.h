// The trace that the tap module writes and that the stand-in host replays:
// one JSON object per line (JSON Lines), each line complete in itself, so a
// host that dies leaves a file readable up to its last complete line.
//
// Version 2 (a reader takes 1 as well). The first line of every part is a
// header:
//   {"trace":"brackenfold","version":2,"arch":"i386","pid":4242,
//    "module":"/abs/libbrackenfold.so","part":1,"zone":"Europe/Berlin"}
// ("zone" only when the host's zone is known; readers of version 1 that
// predate it ignore it)
// then one record per line, every record with these fields first:
//   "seq"     1, 2, ... over the whole trace (parts included), in the order
//             written; a record is written when its event is complete, but
//             the call of a Write with its return (or before the first
//             message during it), stamped with its entry
//   "real"    CLOCK_REALTIME in microseconds since 1970 at the event's start
//   "mono"    CLOCK_MONOTONIC in nanoseconds at the event's start
//   "thread"  1, 2, ... in the order in which the threads first appear
//   "event"   "call", "return", "message" or "file"
// and then, by event:
//   call     "export" (Load, Unload, Open, Close, Read, Write, Seek, IOCTL);
//            Write: "sender", "refuse", "length", the payload, and when the
//            module sent nothing during it, its return too (version 2):
//            "took" (the return's mono minus the call's), "result", "reply";
//            the return then has the next seq, which no line takes; IOCTL:
//            "command", "length", the payload of command 2
//   return   "export", "result" (the export's return value), "reply" (the
//            reply record's bytes as the module left them, lower-case hex)
//   message  "kind", the text, "status" (the reply's Status as the host left
//            it), "return" (the callback's return value); written when the
//            host's callback has returned, stamped with the time of entry
//   file     at Open, before the call: "name" ("Brackenfold.xml") and its
//            bytes, or "missing":true when there is none, or "error" with the
//            system's reason when it cannot be read
// Bytes (payloads, texts, the file) are a JSON string in "data" when they are
// well-formed UTF-8, otherwise base64 in "dataBase64"; either way exact.
#ifndef BRACKENFOLD_TAP_TRACE_FORMAT_H
#define BRACKENFOLD_TAP_TRACE_FORMAT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace brackenfold_tap {

// The version written; a reader takes this one and the ones before it.
constexpr uint32_t TraceVersion = 2;

enum class TraceEvent { Header, Call, Return, Message, File };

// One line of a trace. Fields that the event does not carry are left at
// their defaults and are not written.
struct TraceRecord {
    TraceEvent Event = TraceEvent::Call;
    // Header.
    uint32_t Version = TraceVersion;
    std::string Arch;
    int64_t Pid = 0;
    std::string Module;
    uint32_t Part = 1;
    // The host's local time zone, as TZ names it ("Europe/Berlin", a POSIX
    // rule, ":/etc/localtime"): TZ when it is set, else the zone that
    // /etc/localtime names; empty when neither says (then not written).
    std::string Zone;
    // Every other record.
    uint64_t Seq = 0;
    int64_t RealMicroseconds = 0;
    int64_t MonotonicNanoseconds = 0;
    uint32_t Thread = 0;
    // Call and Return.
    std::string Export;
    int32_t SenderId = 0;  // Write
    uint8_t Refuse = 0;    // Write
    int32_t Command = 0;   // IOCTL
    uint32_t Length = 0;   // Write, IOCTL
    int32_t Result = 0;    // Return: the export's return value
    std::string Reply;     // Return: the reply record's bytes
    // Message.
    int32_t Kind = 0;
    int32_t Status = 0;
    int32_t CallbackReturn = 0;
    // File.
    std::string Name;
    bool Missing = false;
    std::string Error;
    // The payload of a call, the text of a message, the bytes of a file.
    std::string Data;
    // A Write's call that carries its return (Result, Reply, returned Took
    // nanoseconds after the call's mono): the line that the writer makes of
    // a Write when the module called back nothing during it. ReadTrace gives
    // such a line as its two records.
    bool WithReturn = false;
    int64_t Took = 0;
};

// A record that is not a header, without its seq, time and thread, its bytes
// borrowed: what a writer on the hot path formats instead of a TraceRecord,
// so that the bytes are copied only once. Fields as in TraceRecord.
struct TraceEntry {
    TraceEvent Event = TraceEvent::Call;
    std::string_view Export;
    int32_t SenderId = 0;
    uint8_t Refuse = 0;
    int32_t Command = 0;
    uint32_t Length = 0;
    int32_t Result = 0;
    std::string_view Reply;
    int32_t Kind = 0;
    int32_t Status = 0;
    int32_t CallbackReturn = 0;
    std::string_view Name;
    bool Missing = false;
    std::string_view Error;
    std::string_view Data;
    bool WithReturn = false;
    int64_t Took = 0;
};

// The fields of record (not a header) as an entry; the bytes stay record's.
TraceEntry EntryOf(const TraceRecord& record);

// A record's line is its seq, "{\"seq\":N", and then its tail, from
// ",\"real\":" to the '\n': what a writer that numbers the records only once
// they are formatted joins. The seq takes at most TraceSeqBytes; the tail of
// entry at most TraceTailBound(entry). Each Format writes into a buffer of
// that size and returns the length written.
constexpr size_t TraceSeqBytes = 28;
size_t FormatTraceSeq(uint64_t seq, char* buffer);
size_t TraceTailBound(const TraceEntry& entry);
size_t FormatTraceTail(const TraceEntry& entry, int64_t realMicroseconds, int64_t monotonicNanoseconds,
                       uint32_t thread, char* buffer);

// One record as one line, '\n' included. Strings other than the bytes
// (export, arch, module, name, error) are written as text; bytes in them that
// are not UTF-8 come back as U+0080 to U+00FF.
std::string FormatTraceRecord(const TraceRecord& record);

// The most bytes that the line of record can take, and the line itself
// written into buffer, which holds at least TraceLineBound(record); returns
// the length written. For a writer that formats many lines into one buffer.
size_t TraceLineBound(const TraceRecord& record);
size_t FormatTraceLine(const TraceRecord& record, char* buffer);

// Parses one line (without its '\n'); false with *error saying what is wrong.
bool ParseTraceRecord(const std::string& line, TraceRecord* record, std::string* error);

// Reads the trace at path: its older part path + ".1" first when that exists
// and belongs to the same run (same pid, part one less), then path. The
// header of each part read is among the records, in its place; the first line
// of each part must be a header and no other line may be. A last
// line without its '\n' (a writer that died) is left out and counted in
// *truncatedLines. False with *error naming the file and the line (1-based)
// when a complete line does not parse or the file cannot be read.
bool ReadTrace(const std::string& path, std::vector<TraceRecord>* records,
               uint32_t* truncatedLines, std::string* error);

}  // namespace brackenfold_tap

#endif
