#include "tap/tap.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/module_constants.h"

namespace brackenfold_tap {

namespace {

// The longest configuration file that the module reads (its parser's byte
// budget); a longer one is refused unread, and not copied into the trace.
constexpr size_t RecordedFileBytes = 16 * 1024 * 1024;

#if defined(__i386__)
constexpr const char* Arch = "i386";
#else
constexpr const char* Arch = "x86_64";
#endif

std::string Absolute(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return path;
    std::string absolute = resolved;
    free(resolved);
    return absolute;
}

TraceEntry EventEntry(TraceEvent event, const char* name) {
    TraceEntry entry;
    entry.Event = event;
    entry.Export = name;
    return entry;
}

// The Write under way on this thread, its call not yet traced: traced with
// its return in one Append, or before the first message that the module
// sends during it. A plain pointer: a thread_local with a destructor would
// need the C library's thread-exit hook, newer than the oldest glibc that
// the tap loads on.
struct PendingCall {
    const TraceEntry* Entry;
    TraceTime Time;
    bool Traced;
};
thread_local PendingCall* PendingOfThread = nullptr;

std::string_view BytesOf(const char* data, uint32_t length) {
    return data != nullptr ? std::string_view(data, length) : std::string_view();
}

// Runs body, which only records: a record that cannot be allocated is left
// out, and the call goes on.
template <typename Body>
void Guarded(Body body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

// The bytes of the configuration file into record->Data; record->Missing
// when there is none, record->Error with the reason when they are not
// recorded. Opened as the module opens it, without blocking: a FIFO by that
// name would otherwise hold the host at Open. A file longer than the module
// reads is not copied whole into the host's memory.
void ReadConfigurationFile(const std::string& name, TraceRecord* record) {
    const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            record->Missing = true;
        } else {
            record->Error = strerror(errno);
        }
        return;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        record->Error = strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        record->Error = "not a regular file";
    } else if (info.st_size > static_cast<off_t>(RecordedFileBytes)) {
        record->Error = std::to_string(static_cast<long long>(info.st_size)) +
                        " bytes, more than the " + std::to_string(RecordedFileBytes) +
                        " that are recorded";
    } else {
        char buffer[65536];
        for (;;) {
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got == 0) break;
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                record->Data.clear();
                record->Error = strerror(errno);
                break;
            }
            record->Data.append(buffer, static_cast<size_t>(got));
            // A file that grows while it is read.
            if (record->Data.size() > RecordedFileBytes) {
                record->Data.clear();
                record->Error = "more than the " + std::to_string(RecordedFileBytes) +
                                " bytes that are recorded";
                break;
            }
        }
    }
    close(fd);
}

// The zone that this process's local times are in, as TZ would name it, so
// that a replay elsewhere judges time triggers in the same zone: TZ itself
// when set ("" is UTC), else the zone file that /etc/localtime links to,
// else /etc/timezone; empty when nothing says.
std::string LocalZoneName() {
    const char* tz = getenv("TZ");
    if (tz != nullptr) return tz[0] == '\0' ? "UTC0" : tz;
    char target[4096];
    const ssize_t length = readlink("/etc/localtime", target, sizeof target - 1);
    if (length > 0) {
        const std::string path(target, static_cast<size_t>(length));
        const size_t zoneinfo = path.find("zoneinfo/");
        if (zoneinfo != std::string::npos) return path.substr(zoneinfo + 9);
    }
    const int fd = open("/etc/timezone", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::string();
    char name[256];
    const ssize_t got = read(fd, name, sizeof name - 1);
    close(fd);
    if (got <= 0) return std::string();
    std::string zone(name, static_cast<size_t>(got));
    zone.erase(zone.find_last_not_of(" \t\r\n") + 1);
    return zone.find('\n') == std::string::npos ? zone : std::string();
}

}  // namespace

std::string TracePath() {
    const char* named = getenv("BRACKENFOLD_TAP_TRACE");
    if (named != nullptr && named[0] != '\0') return named;
    return "Brackenfold.trace";
}

Tap* TheTap() {
    // Destroyed when the host unloads the tap: the module is unloaded and
    // the trace closed with it.
    static Tap tap;
    return &tap;
}

void Tap::RecordCall(const char* name, const TraceTime& time) {
    Guarded([&] { trace_.Append(EventEntry(TraceEvent::Call, name), time); });
}

template <typename Reply>
void Tap::RecordReturn(const char* name, int32_t result, const Reply* reply) {
    const TraceTime time = TraceTimeNow();
    Guarded([&] {
        TraceEntry entry = EventEntry(TraceEvent::Return, name);
        entry.Result = result;
        if (reply != nullptr) entry.Reply = std::string_view(reinterpret_cast<const char*>(reply), sizeof *reply);
        trace_.Append(entry, time);
    });
}

void Tap::RecordConfigurationFile() {
    const TraceTime time = TraceTimeNow();
    Guarded([&] {
        TraceRecord record;
        record.Event = TraceEvent::File;
        record.Name = brackenfold::ConfigurationFileName;
        ReadConfigurationFile(record.Name, &record);
        trace_.Append(record, time);
    });
}

int32_t Tap::Load(LoadRequest* request, PluginDescriptor* descriptor) {
    const TraceTime time = TraceTimeNow();
    if (!module_.Loaded()) {
        const std::string path = RealModulePath();
        Guarded([&] {
            TraceRecord header;
            header.Arch = Arch;
            header.Pid = getpid();
            header.Module = Absolute(path);
            header.Zone = LocalZoneName();
            trace_.Open(TracePath(), header);
        });
        std::string error;
        if (!module_.Load(path, &::Load, &error)) {
            TapReport(error + "; every call is answered with nothing");
        }
    }
    RecordCall("Load", time);
    int32_t result = 0;
    if (module_.Loaded()) {
        hostCallback_.store(request->HostCallback);
        // The host's record stays as the host wrote it.
        LoadRequest forwarded = *request;
        if (forwarded.HostCallback != nullptr) forwarded.HostCallback = &Tap::Callback;
        result = module_.LoadFn(&forwarded, descriptor);
    }
    RecordReturn("Load", result, descriptor);
    return result;
}

int32_t Tap::Unload(void* ignored, UnloadReply* reply) {
    RecordCall("Unload", TraceTimeNow());
    const int32_t result = module_.Loaded() ? module_.UnloadFn(ignored, reply) : 0;
    RecordReturn("Unload", result, reply);
    return result;
}

int32_t Tap::Open(void* ignored, OpenReply* reply) {
    RecordConfigurationFile();
    RecordCall("Open", TraceTimeNow());
    const int32_t result = module_.Loaded() ? module_.OpenFn(ignored, reply) : 0;
    RecordReturn("Open", result, reply);
    return result;
}

int32_t Tap::Close(void* ignored, CloseReply* reply) {
    RecordCall("Close", TraceTimeNow());
    const int32_t result = module_.Loaded() ? module_.CloseFn(ignored, reply) : 0;
    RecordReturn("Close", result, reply);
    return result;
}

int32_t Tap::Read(void* ignored, ReadReply* reply) {
    RecordCall("Read", TraceTimeNow());
    const int32_t result = module_.Loaded() ? module_.ReadFn(ignored, reply) : 0;
    RecordReturn("Read", result, reply);
    return result;
}

int32_t Tap::Seek(void* ignored, SeekReply* reply) {
    RecordCall("Seek", TraceTimeNow());
    const int32_t result = module_.Loaded() ? module_.SeekFn(ignored, reply) : 0;
    RecordReturn("Seek", result, reply);
    return result;
}

int32_t Tap::Write(WriteRequest* request, WriteReply* reply) {
    TraceEntry call = EventEntry(TraceEvent::Call, "Write");
    call.SenderId = request->SenderId;
    call.Refuse = request->Refuse;
    call.Length = request->Length;
    call.Data = BytesOf(request->Data, request->Length);
    PendingCall pending{&call, TraceTimeNow(), false};
    PendingCall* const outer = PendingOfThread;
    PendingOfThread = &pending;
    const int32_t result = module_.Loaded() ? module_.WriteFn(request, reply) : 0;
    PendingOfThread = outer;
    const TraceTime time = TraceTimeNow();
    Guarded([&] {
        TraceEntry back = EventEntry(TraceEvent::Return, "Write");
        back.Result = result;
        if (reply != nullptr) back.Reply = std::string_view(reinterpret_cast<const char*>(reply), sizeof *reply);
        if (pending.Traced) {
            trace_.Append(back, time);
        } else {
            trace_.Append(call, pending.Time, back, time);
        }
    });
    return result;
}

int32_t Tap::Ioctl(IoctlRequest* request, IoctlReply* reply) {
    const TraceTime time = TraceTimeNow();
    Guarded([&] {
        TraceEntry entry = EventEntry(TraceEvent::Call, "IOCTL");
        entry.Command = request->Command;
        entry.Length = request->Length;
        if (request->Command == BRACKENFOLD_IOCTL_UPDATE_CONFIGURATION) {
            entry.Data = BytesOf(request->Data, request->Length);
        }
        trace_.Append(entry, time);
    });
    const int32_t result = module_.Loaded() ? module_.IoctlFn(request, reply) : 0;
    RecordReturn("IOCTL", result, reply);
    return result;
}

int32_t Tap::Callback(HostMessage* message, HostReply* reply) {
    const TraceTime time = TraceTimeNow();
    Tap* tap = TheTap();
    const HostCallbackFn host = tap->hostCallback_.load();
    const int32_t returned = host != nullptr ? host(message, reply) : 0;
    Guarded([&] {
        TraceEntry entry;
        entry.Event = TraceEvent::Message;
        entry.Kind = message->Kind;
        entry.Data = BytesOf(message->Text, message->TextLength);
        entry.Status = reply != nullptr ? reply->Status : 0;
        entry.CallbackReturn = returned;
        PendingCall* const pending = PendingOfThread;
        if (pending != nullptr && !pending->Traced) {
            pending->Traced = true;
            tap->trace_.Append(*pending->Entry, pending->Time);
        }
        tap->trace_.Append(entry, time);
    });
    return returned;
}

}  // namespace brackenfold_tap
