// A module for the replay tests: forwards the eight exports to the real
// module (BRACKENFOLD_ALTER_MODULE, or the one built beside it) and alters
// one of its messages on the way to the host, chosen by BRACKENFOLD_ALTER:
//   drop:N    the N-th message (1-based, over all kinds) never reaches the host
//   change:N  the N-th message reaches it with "<!-- changed -->" appended
// Anything else, or no variable, alters nothing. Messages are counted under
// a lock, so the choice holds on whatever thread the module sends.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "brackenfold/host_interface.h"

namespace {

// Mutex guards Host and Count, which change while messages may arrive on other threads. The
// function pointers are written by LoadReal inside Load and read without the lock, so Load must
// have returned before another export is called.
struct Forwarded {
    std::mutex Mutex;
    void* Handle = nullptr;
    HostCallbackFn Host = nullptr;
    unsigned long Count = 0;
    BrackenfoldLoadFn Load = nullptr;
    BrackenfoldUnloadFn Unload = nullptr;
    BrackenfoldOpenFn Open = nullptr;
    BrackenfoldCloseFn Close = nullptr;
    BrackenfoldReadFn Read = nullptr;
    BrackenfoldWriteFn Write = nullptr;
    BrackenfoldSeekFn Seek = nullptr;
    BrackenfoldIoctlFn Ioctl = nullptr;
};

// A function-local static is built on first use, so it is ready for whichever call comes first,
// without depending on the order of static initialisers.
Forwarded& Real() {
    static Forwarded forwarded;
    return forwarded;
}

// The type of the field passed in decides the cast. A missing export aborts here by name, so the
// forwarding functions can call their pointers without a null check.
template <typename Function>
void Resolve(void* handle, const char* name, Function* function) {
    *function = reinterpret_cast<Function>(dlsym(handle, name));
    if (*function == nullptr) {
        fprintf(stderr, "altering module: no %s in the real module\n", name);
        abort();
    }
}

// Handle doubles as the "already done" mark. It is never closed, so a second Load in the same
// process reuses the pointers, and Count runs on instead of starting again at 1.
void LoadReal() {
    Forwarded& real = Real();
    if (real.Handle != nullptr) return;
    const char* path = getenv("BRACKENFOLD_ALTER_MODULE");
    // An empty variable counts as unset. RTLD_LOCAL keeps the real module's exports, which bear
    // the same names as the ones below, out of the global symbol scope.
    real.Handle = dlopen(path != nullptr && *path != '\0' ? path : BRACKENFOLD_REAL_MODULE,
                         RTLD_NOW | RTLD_LOCAL);
    if (real.Handle == nullptr) {
        fprintf(stderr, "altering module: %s\n", dlerror());
        abort();
    }
    Resolve(real.Handle, "Load", &real.Load);
    Resolve(real.Handle, "Unload", &real.Unload);
    Resolve(real.Handle, "Open", &real.Open);
    Resolve(real.Handle, "Close", &real.Close);
    Resolve(real.Handle, "Read", &real.Read);
    Resolve(real.Handle, "Write", &real.Write);
    Resolve(real.Handle, "Seek", &real.Seek);
    Resolve(real.Handle, "IOCTL", &real.Ioctl);
}

int32_t Altering(HostMessage* message, HostReply* reply) {
    Forwarded& real = Real();
    unsigned long number = 0;
    HostCallbackFn host = nullptr;
    {
        // Number and callback are taken together, and the lock is released before the host is
        // called, so a host that causes another message from within its callback does not
        // deadlock.
        std::lock_guard<std::mutex> lock(real.Mutex);
        number = ++real.Count;
        host = real.Host;
    }
    const char* choice = getenv("BRACKENFOLD_ALTER");
    const std::string alter = choice != nullptr ? choice : "";
    const size_t colon = alter.find(':');
    // For "drop:3" the colon is at 4 and strtoul reads 3, so only the third message matches. Count
    // is raised before it is read, so "drop:0" matches none.
    const bool chosen = colon != std::string::npos &&
                        strtoul(alter.c_str() + colon + 1, nullptr, 10) == number;
    // The module sees 0 as the callback's result, and its reply stays as it was passed in.
    if (chosen && alter.compare(0, colon, "drop") == 0) return 0;
    if (chosen && alter.compare(0, colon, "change") == 0) {
        // Built from TextLength, not from a terminator. The copy lives until this block ends, so
        // the host may use the changed text only during the call.
        const std::string text = std::string(message->Text, message->TextLength) +
                                 "<!-- changed -->";
        HostMessage changed = *message;
        changed.Text = text.c_str();
        changed.TextLength = static_cast<uint32_t>(text.size());
        return host(&changed, reply);
    }
    return host(message, reply);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t Load(LoadRequest* request,
                                                    PluginDescriptor* descriptor) noexcept {
    LoadReal();
    {
        // Stored before the real Load runs, so that messages sent from inside it already find the
        // host's callback.
        std::lock_guard<std::mutex> lock(Real().Mutex);
        Real().Host = request->HostCallback;
    }
    // The callback is swapped in a copy, which leaves the caller's request untouched.
    LoadRequest forwarded = *request;
    forwarded.HostCallback = &Altering;
    return Real().Load(&forwarded, descriptor);
}
__attribute__((visibility("default"))) int32_t Unload(void* ignored, UnloadReply* reply) noexcept {
    return Real().Unload(ignored, reply);
}
__attribute__((visibility("default"))) int32_t Open(void* ignored, OpenReply* reply) noexcept {
    return Real().Open(ignored, reply);
}
__attribute__((visibility("default"))) int32_t Close(void* ignored, CloseReply* reply) noexcept {
    return Real().Close(ignored, reply);
}
__attribute__((visibility("default"))) int32_t Read(void* ignored, ReadReply* reply) noexcept {
    return Real().Read(ignored, reply);
}
__attribute__((visibility("default"))) int32_t Write(WriteRequest* request, WriteReply* reply) noexcept {
    return Real().Write(request, reply);
}
__attribute__((visibility("default"))) int32_t Seek(void* ignored, SeekReply* reply) noexcept {
    return Real().Seek(ignored, reply);
}
__attribute__((visibility("default"))) int32_t IOCTL(IoctlRequest* request, IoctlReply* reply) noexcept {
    return Real().Ioctl(request, reply);
}

}  // extern "C"
