// Row 10: Write through the tap against Write straight into the module, both
// loaded with dlopen from the shipped files, the tap tracing to a file in the
// benchmark's working directory (the same file system as the build tree).
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench_support.h"

namespace brackenfold_bench {

namespace {

constexpr int MaxThreads = 8;
constexpr uint32_t TriggersPerThread = 125;
constexpr uint32_t Triggers = MaxThreads * TriggersPerThread;

// One loaded library's Load, Open, Write and IOCTL. The module straight and
// the module behind the tap are two files, so two instances.
struct Library {
    void* Handle = nullptr;
    BrackenfoldLoadFn Load = nullptr;
    BrackenfoldOpenFn Open = nullptr;
    BrackenfoldWriteFn Write = nullptr;
    BrackenfoldIoctlFn Ioctl = nullptr;
};

bool Resolve(const char* path, Library* library) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        fprintf(stderr, "tap_bench: %s\n", dlerror());
        return false;
    }
    library->Handle = handle;
    library->Load = reinterpret_cast<BrackenfoldLoadFn>(dlsym(handle, "Load"));
    library->Open = reinterpret_cast<BrackenfoldOpenFn>(dlsym(handle, "Open"));
    library->Write = reinterpret_cast<BrackenfoldWriteFn>(dlsym(handle, "Write"));
    library->Ioctl = reinterpret_cast<BrackenfoldIoctlFn>(dlsym(handle, "IOCTL"));
    return library->Load && library->Open && library->Write && library->Ioctl;
}

int32_t SendWrite(const Library& library, const std::string& payload) {
    WriteRequest request;
    memset(&request, 0, sizeof request);
    request.Length = static_cast<uint32_t>(payload.size());
    request.Data = payload.data();
    request.SenderId = 1;
    WriteReply reply;
    memset(&reply, 0, sizeof reply);
    library.Write(&request, &reply);
    return reply.Result;
}

// Loaded, opened, Triggers soft triggers configured and switched on.
void Prepare(const Library& library) {
    LoadRequest load;
    memset(&load, 0, sizeof load);
    load.HostCallback = CountBytes;
    PluginDescriptor descriptor;
    library.Load(&load, &descriptor);
    OpenReply open;
    library.Open(nullptr, &open);
    std::string update = "<Kelm Delta=\"1\"><SoftTriggers ID=\"2097152\">";
    for (uint32_t n = 1; n <= Triggers; ++n) {
        update += "<Input Number=\"" + std::to_string(n) + "\" Name=\"" + SoftName(n) + "\" />";
    }
    update += "</SoftTriggers></Kelm>";
    IoctlRequest request;
    memset(&request, 0, sizeof request);
    request.Command = BRACKENFOLD_IOCTL_UPDATE_CONFIGURATION;
    request.Length = static_cast<uint32_t>(update.size());
    request.Data = update.data();
    IoctlReply reply;
    library.Ioctl(&request, &reply);
    for (uint32_t n = 1; n <= Triggers; ++n) SendWrite(library, AlarmPayload(n, "1"));
}

Library* Straight = nullptr;
Library* Tapped = nullptr;
std::vector<std::string> Refreshes;  // [n - 1]: refresh of trigger n
const std::string OnOff = AlarmPayload(Triggers + 1, "10");

bool CopyFile(const char* from, const char* to) {
    FILE* in = fopen(from, "rb");
    FILE* out = fopen(to, "wb");
    bool ok = in != nullptr && out != nullptr;
    char buffer[65536];
    size_t got;
    while (ok && (got = fread(buffer, 1, sizeof buffer, in)) > 0) ok = fwrite(buffer, 1, got, out) == got;
    if (in != nullptr) fclose(in);
    if (out != nullptr) ok = fclose(out) == 0 && ok;
    return ok;
}

void LoadBoth(const benchmark::State&) {
    if (Straight != nullptr) return;
    // The tap's module is a copy, so that its instance is not the straight one.
    const std::string behindTap = "./libbrackenfold-behind-tap.so";
    Straight = new Library;
    Tapped = new Library;
    if (!CopyFile(BRACKENFOLD_BENCH_MODULE_PATH, behindTap.c_str()) ||
        !Resolve(BRACKENFOLD_BENCH_MODULE_PATH, Straight)) {
        abort();
    }
    setenv("BRACKENFOLD_TAP_MODULE", behindTap.c_str(), 1);
    setenv("BRACKENFOLD_TAP_TRACE", "bench.trace", 1);
    if (!Resolve(BRACKENFOLD_BENCH_TAP_PATH, Tapped)) abort();
    for (uint32_t n = 1; n <= Triggers; ++n) Refreshes.push_back(AlarmPayload(n, "1"));
    Prepare(*Straight);
    Prepare(*Tapped);
}

void CycleRefreshes(benchmark::State& state, const Library* library) {
    const size_t first = static_cast<size_t>(state.thread_index()) * TriggersPerThread;
    size_t next = 0;
    for (auto _ : state) {
        SendWrite(*library, Refreshes[first + next]);
        if (++next == TriggersPerThread) next = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void RefreshThroughTap(benchmark::State& state) { CycleRefreshes(state, Tapped); }
void RefreshStraight(benchmark::State& state) { CycleRefreshes(state, Straight); }

// Two events a call, so two messages through the tap's callback.
void OnOffThroughTap(benchmark::State& state) {
    for (auto _ : state) SendWrite(*Tapped, OnOff);
}
void OnOffStraight(benchmark::State& state) {
    for (auto _ : state) SendWrite(*Straight, OnOff);
}

}  // namespace

void ReleaseTapBenchmarks() {
    if (Tapped != nullptr && Tapped->Handle != nullptr) dlclose(Tapped->Handle);
}

void RegisterTapBenchmarks(bool smoke) {
    using benchmark::RegisterBenchmark;
    benchmark::internal::Benchmark* tapped =
        RegisterBenchmark("write_tap_module", RefreshThroughTap)->Setup(LoadBoth)->UseRealTime();
    benchmark::internal::Benchmark* straight =
        RegisterBenchmark("write_tap_floor", RefreshStraight)->Setup(LoadBoth)->UseRealTime();
    for (int n : smoke ? std::vector<int>{1, 2} : std::vector<int>{1, MaxThreads}) {
        tapped->Threads(n);
        straight->Threads(n);
    }
    RegisterBenchmark("write_tap_on_off_module", OnOffThroughTap)->Setup(LoadBoth);
    RegisterBenchmark("write_tap_on_off_floor", OnOffStraight)->Setup(LoadBoth);
}

}  // namespace brackenfold_bench
