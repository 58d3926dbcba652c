// The tap's eight exports, the same as the module's: each forwards to the
// one Tap. No exception leaves them.
#include "brackenfold/host_interface.h"
#include "tap/tap.h"

using brackenfold_tap::TheTap;

extern "C" {

// C linkage keeps the plain name by which the host can look the function up, and default
// visibility keeps it in the library's dynamic symbol table even in a build that hides symbols. An
// exception that got as far as noexcept would end the process.
__attribute__((visibility("default"))) int32_t Load(LoadRequest* request,
                                                    PluginDescriptor* descriptor) noexcept {
    // The first call to TheTap constructs the one Tap, and C++ lets just one thread do it while
    // others wait.
    return TheTap()->Load(request, descriptor);
}

__attribute__((visibility("default"))) int32_t Unload(void* ignored, UnloadReply* reply) noexcept {
    return TheTap()->Unload(ignored, reply);
}

__attribute__((visibility("default"))) int32_t Open(void* ignored, OpenReply* reply) noexcept {
    return TheTap()->Open(ignored, reply);
}

__attribute__((visibility("default"))) int32_t Close(void* ignored, CloseReply* reply) noexcept {
    return TheTap()->Close(ignored, reply);
}

__attribute__((visibility("default"))) int32_t Read(void* ignored, ReadReply* reply) noexcept {
    return TheTap()->Read(ignored, reply);
}

__attribute__((visibility("default"))) int32_t Write(WriteRequest* request,
                                                     WriteReply* reply) noexcept {
    return TheTap()->Write(request, reply);
}

__attribute__((visibility("default"))) int32_t Seek(void* ignored, SeekReply* reply) noexcept {
    return TheTap()->Seek(ignored, reply);
}

// The exported name is upper case, as it is in the trace, while the method is Ioctl; ParseEvent
// compares with the upper-case spelling.
__attribute__((visibility("default"))) int32_t IOCTL(IoctlRequest* request,
                                                     IoctlReply* reply) noexcept {
    return TheTap()->Ioctl(request, reply);
}

}  // extern "C"
