// Benchmarks of the module's hot paths, each beside a floor: the same work
// done by TinyXML, std::map and the C library alone, measured in the same run.
// A benchmark named "<case>_module..." pairs with "<case>_floor..."; the
// script scripts/bench.sh reads the JSON output and prints the ratios.
//
// Usage: brackenfold_bench [--smoke] [Google Benchmark flags]
// --smoke registers only the smallest sizes. The program works in a fresh
// directory under $BRACKENFOLD_BENCH_DIR (default /tmp) and removes it.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tinyxml.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brackenfold/host_interface.h"
#include "config/document_parsing.h"
#include "plugin/trigger_plugin.h"

extern "C" {
int32_t Load(LoadRequest* request, PluginDescriptor* descriptor) noexcept;
int32_t Open(void*, OpenReply* reply) noexcept;
int32_t Write(WriteRequest* request, WriteReply* reply) noexcept;
int32_t IOCTL(IoctlRequest* request, IoctlReply* reply) noexcept;
}

namespace {

using namespace brackenfold;

// The least a host can do with a message, so that the module's cost shows.
std::atomic<uint64_t> DeliveredBytes{0};

int32_t CountBytes(HostMessage* message, HostReply*) {
    DeliveredBytes.fetch_add(message->TextLength, std::memory_order_relaxed);
    return 0;
}

// A fresh instance in place of the process-wide one, loaded with CountBytes
// and opened in the working directory with an empty configuration.
class Instance {
  public:
    Instance() : previous_(ReplacePluginInstanceForTesting(&plugin_)) {
        unlink(ConfigurationFileName);
        LoadRequest load{};
        load.HostCallback = CountBytes;
        PluginDescriptor descriptor{};
        Load(&load, &descriptor);
        OpenReply reply{};
        Open(nullptr, &reply);
    }
    ~Instance() {
        if (loop_.joinable()) {
            plugin_.StopWorkerLoop();
            loop_.join();
        }
        ReplacePluginInstanceForTesting(previous_);
    }
    TriggerPlugin& Plugin() { return plugin_; }
    void StartWorkerLoop() {
        loop_ = std::thread([this] { plugin_.RunWorkerLoop(); });
    }

  private:
    TriggerPlugin plugin_;
    TriggerPlugin* const previous_;
    std::thread loop_;
};

std::string SoftName(uint32_t n) { return "Input " + std::to_string(n); }
std::string TimeName(uint32_t n) { return "Window " + std::to_string(n); }

// Numbers 1..soft and 1..time, office hours on weekdays, all off.
void Configure(SoftTriggerTable* softTable, TimeTriggerTable* timeTable, uint32_t soft,
               uint32_t time) {
    for (uint32_t n = 1; n <= soft; ++n) (*softTable)[n].Name = SoftName(n);
    for (uint32_t n = 1; n <= time; ++n) {
        TimeTriggerEntry& entry = (*timeTable)[n];
        entry.Name = TimeName(n);
        entry.Start = 28800;
        entry.End = 64800;
        entry.Days = 62;
    }
}

void Configure(TriggerPlugin& plugin, uint32_t soft, uint32_t time) {
    MutexLock lock(&plugin.InstanceLock);
    Configure(&plugin.SoftTriggers, &plugin.TimeTriggers, soft, time);
}

void CallWrite(const std::string& payload) {
    WriteRequest request{};
    request.Length = static_cast<uint32_t>(payload.size());
    request.Data = payload.data();
    request.SenderId = 1;
    WriteReply reply{};
    Write(&request, &reply);
}

std::string AlarmPayload(uint32_t number, const char* inputs) {
    std::string text = "<Kelm><SoftTriggers ID=\"2097152\">";
    for (const char* alarm = inputs; *alarm != '\0'; ++alarm) {
        text += "<Input Number=\"" + std::to_string(number) + "\" Alarm=\"" + *alarm + "\" />";
    }
    return text + "</SoftTriggers></Kelm>";
}

const std::string RefreshPayload = AlarmPayload(3, "1");
const std::string OnOffPayload = AlarmPayload(3, "10");

// ---- 1 and 2: one alarm document through Write ----

// The floor of an alarm document: copy, parse, find the section, read each Input.
template <typename OnInput>
void ParseAndWalk(const std::string& payload, OnInput onInput) {
    const std::string copy(payload.data(), payload.size());
    TiXmlDocument document;
    document.Parse(copy.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    const TiXmlElement* section = document.RootElement()->FirstChildElement("SoftTriggers");
    int id = 0;
    if (section->QueryIntAttribute("ID", &id) != TIXML_SUCCESS || id != ModuleId) return;
    for (const TiXmlElement* input = section->FirstChildElement("Input"); input != nullptr;
         input = input->NextSiblingElement("Input")) {
        int number = 0;
        int alarm = 0;
        if (input->QueryIntAttribute("Number", &number) == TIXML_SUCCESS &&
            input->QueryIntAttribute("Alarm", &alarm) == TIXML_SUCCESS) {
            onInput(number, alarm);
        }
    }
}

// The floor of one event: the same document, printed compactly and "delivered".
void BuildAndPrintEvent(int number, int alarm) {
    TiXmlDocument document;
    document.LinkEndChild(new TiXmlDeclaration("", "", ""));
    TiXmlElement* root = new TiXmlElement("Kelm");
    document.LinkEndChild(root);
    TiXmlElement* section = new TiXmlElement("SoftTriggers");
    section->SetAttribute("ID", ModuleId);
    root->LinkEndChild(section);
    TiXmlElement* input = new TiXmlElement("Input");
    input->SetAttribute("Number", number);
    input->SetAttribute("Alarm", alarm);
    input->SetAttribute("Time", 1267432215);
    input->SetAttribute("Milliseconds", 250);
    section->LinkEndChild(input);
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    document.Accept(&printer);
    DeliveredBytes.fetch_add(printer.Size(), std::memory_order_relaxed);
}

void WriteRefreshModule(benchmark::State& state) {
    Instance instance;
    Configure(instance.Plugin(), 8, 0);
    CallWrite(RefreshPayload);  // switches trigger 3 on; every later call only refreshes it
    for (auto _ : state) CallWrite(RefreshPayload);
}

void WriteRefreshFloor(benchmark::State& state) {
    for (auto _ : state) {
        ParseAndWalk(RefreshPayload, [](int number, int alarm) {
            benchmark::DoNotOptimize(number);
            benchmark::DoNotOptimize(alarm);
        });
    }
}

void WriteOnOffModule(benchmark::State& state) {
    Instance instance;
    Configure(instance.Plugin(), 8, 0);
    for (auto _ : state) CallWrite(OnOffPayload);
}

void WriteOnOffFloor(benchmark::State& state) {
    for (auto _ : state) ParseAndWalk(OnOffPayload, BuildAndPrintEvent);
}

// ---- 3: one worker pass ----

// Wednesday 2024-01-10 12:00:00 UTC: second 43200 of the day.
const CalendarTime PassTime = DateToCalendarTime(2024, 1, 10) + 12 * 3600000LL;

// Nothing changes state: odd soft triggers were refreshed a second ago, even
// ones are off; odd windows are due and already active, even ones not due.
void FillPassTables(SoftTriggerTable* soft, TimeTriggerTable* time, uint32_t count) {
    Configure(soft, time, count, count);
    for (uint32_t n = 1; n <= count; ++n) {
        const bool odd = (n % 2) != 0;
        (*soft)[n].LastAlarmTime = odd ? PassTime - 1000 : NoCalendarTime;
        TimeTriggerEntry& entry = (*time)[n];
        entry.Days = 127;
        entry.Start = odd ? 0 : 46800;
        entry.End = odd ? 86399 : 50400;
        entry.Active = odd;
    }
}

// Both sides' tables for one size, built once and kept: nodes allocated in
// order, as at configuration, and not rebuilt between runs from a heap that
// earlier runs left scattered. The bare instance sends nothing.
struct PassTables {
    explicit PassTables(uint32_t count) {
        MutexLock lock(&Plugin.InstanceLock);
        FillPassTables(&Plugin.SoftTriggers, &Plugin.TimeTriggers, count);
        FillPassTables(&Soft, &Time, count);
    }
    TriggerPlugin Plugin;
    SoftTriggerTable Soft;
    TimeTriggerTable Time;
};
std::map<int64_t, std::unique_ptr<PassTables>> PassTablesBySize;

PassTables& PassTablesFor(int64_t count) {
    std::unique_ptr<PassTables>& tables = PassTablesBySize[count];
    if (!tables) tables = std::make_unique<PassTables>(static_cast<uint32_t>(count));
    return *tables;
}

void PassModule(benchmark::State& state) {
    TriggerPlugin& plugin = PassTablesFor(state.range(0)).Plugin;
    for (auto _ : state) {
        // The lock is part of a pass, as in the worker loop.
        MutexLock lock(&plugin.InstanceLock);
        plugin.RunPass(PassTime, 0);
    }
    state.counters["triggers"] = 2.0 * static_cast<double>(state.range(0));
}

void PassFloor(benchmark::State& state) {
    const PassTables& tables = PassTablesFor(state.range(0));
    for (auto _ : state) {
        CalendarTime now = PassTime;
        int32_t offsetMinutes = 0;
        benchmark::DoNotOptimize(now);
        benchmark::DoNotOptimize(offsetMinutes);
        int changes = 0;
        for (const auto& [number, entry] : tables.Soft) {
            if (entry.LastAlarmTime >= 0 && entry.LastAlarmTime <= MaxCalendarTime &&
                now > entry.LastAlarmTime + SoftTriggerTimeout) {
                ++changes;
            }
        }
        const CalendarTime local = now + static_cast<int32_t>(offsetMinutes * 60000);
        const int32_t second = static_cast<int32_t>((local % MillisecondsPerDay) / 1000);
        const int32_t dayBit = 1 << ((local / MillisecondsPerDay + 1) % 7);
        for (const auto& [number, entry] : tables.Time) {
            const bool inside = entry.Start <= entry.End
                                    ? entry.Start <= second && second <= entry.End
                                    : second >= entry.Start || second <= entry.End;
            const bool due = inside && (entry.Days & dayBit) != 0;
            if (due ? !entry.Active : entry.Active) ++changes;
        }
        benchmark::DoNotOptimize(changes);
    }
    state.counters["triggers"] = 2.0 * static_cast<double>(state.range(0));
}

// ---- 4: an accepted configuration update that adds one trigger ----

// count configured: count/2 soft and count/2 time; the update adds soft count/2 + 1.
uint32_t AddedNumber(uint32_t count) { return count / 2 + 1; }

std::string AddPayload(uint32_t number) {
    return "<Kelm Delta=\"1\"><SoftTriggers ID=\"2097152\"><Input Number=\"" +
           std::to_string(number) + "\" Name=\"" + SoftName(number) + "\" /></SoftTriggers></Kelm>";
}

void ConfigUpdateModule(benchmark::State& state) {
    const uint32_t count = static_cast<uint32_t>(state.range(0));
    Instance instance;
    TriggerPlugin& plugin = instance.Plugin();
    Configure(plugin, count / 2, count / 2);
    const std::string payload = AddPayload(AddedNumber(count));
    IoctlRequest request{};
    request.Command = BRACKENFOLD_IOCTL_UPDATE_CONFIGURATION;
    request.Length = static_cast<uint32_t>(payload.size());
    request.Data = payload.data();
    for (auto _ : state) {
        IoctlReply reply{};
        IOCTL(&request, &reply);
        state.PauseTiming();
        {
            MutexLock lock(&plugin.InstanceLock);
            plugin.SoftTriggers.erase(AddedNumber(count));
        }
        state.ResumeTiming();
    }
}

// What InstanceLock covers for the same update: ApplyConfiguration and
// PublishConfiguration on a document parsed beforehand.
void ConfigUpdateLockHold(benchmark::State& state) {
    const uint32_t count = static_cast<uint32_t>(state.range(0));
    Instance instance;
    TriggerPlugin& plugin = instance.Plugin();
    Configure(plugin, count / 2, count / 2);
    const std::string payload = AddPayload(AddedNumber(count));
    for (auto _ : state) {
        state.PauseTiming();
        {
            MutexLock lock(&plugin.InstanceLock);
            plugin.SoftTriggers.erase(AddedNumber(count));
        }
        TiXmlDocument document;
        document.Parse(payload.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
        state.ResumeTiming();
        MutexLock lock(&plugin.InstanceLock);
        if (plugin.ApplyConfiguration(document, false)) plugin.PublishConfiguration();
    }
}

// The floor: the same document built and printed by TinyXML, then one write,
// one fsync and one rename in the same directory.
void ConfigUpdateFloor(benchmark::State& state) {
    const uint32_t count = static_cast<uint32_t>(state.range(0));
    SoftTriggerTable softTable;
    TimeTriggerTable timeTable;
    Configure(&softTable, &timeTable, count / 2 + 1, count / 2);
    for (auto _ : state) {
        TiXmlDocument document;
        document.LinkEndChild(new TiXmlDeclaration("", "", ""));
        TiXmlElement* root = new TiXmlElement("Kelm");
        root->SetAttribute("Delta", 0);
        document.LinkEndChild(root);
        TiXmlElement* soft = new TiXmlElement("SoftTriggers");
        soft->SetAttribute("ID", ModuleId);
        root->LinkEndChild(soft);
        for (const auto& [number, entry] : softTable) {
            TiXmlElement* input = new TiXmlElement("Input");
            input->SetAttribute("Number", static_cast<int>(number));
            input->SetAttribute("Name", entry.Name);
            soft->LinkEndChild(input);
        }
        TiXmlElement* time = new TiXmlElement("TimeTriggers");
        time->SetAttribute("ID", ModuleId);
        root->LinkEndChild(time);
        for (const auto& [number, entry] : timeTable) {
            TiXmlElement* input = new TiXmlElement("Input");
            input->SetAttribute("Number", static_cast<int>(number));
            input->SetAttribute("Name", entry.Name);
            input->SetAttribute("Start", entry.Start);
            input->SetAttribute("End", entry.End);
            input->SetAttribute("Days", entry.Days);
            time->LinkEndChild(input);
        }
        TiXmlPrinter printer;  // four spaces per depth, one node per line, as in the file
        document.Accept(&printer);
        const int fd = open("floor.tmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const ssize_t written = write(fd, printer.CStr(), printer.Size());
        const bool ok = written == static_cast<ssize_t>(printer.Size()) && fsync(fd) == 0;
        close(fd);
        if (!ok || rename("floor.tmp", "floor.xml") != 0) state.SkipWithError("floor write failed");
    }
}

// ---- 5: Write from several threads while the worker loop runs ----

constexpr int MaxWriterThreads = 8;
Instance* SharedInstance = nullptr;
std::vector<std::string> WriterPayloads;

// One instance and one loop for every run: stopping a loop costs up to a
// 250 ms sleep, and a loop runs only once per instance.
void StartSharedInstance(const benchmark::State&) {
    if (SharedInstance != nullptr) return;
    SharedInstance = new Instance;
    TriggerPlugin& plugin = SharedInstance->Plugin();
    Configure(plugin, 1000, 1000);
    for (uint32_t n = 1; n <= MaxWriterThreads; ++n) WriterPayloads.push_back(AlarmPayload(n, "1"));
    // Each writer refreshes a trigger of its own, switched on here.
    for (const std::string& payload : WriterPayloads) CallWrite(payload);
    SharedInstance->StartWorkerLoop();
}

void WriteThreadsModule(benchmark::State& state) {
    const std::string& payload = WriterPayloads[static_cast<size_t>(state.thread_index())];
    for (auto _ : state) CallWrite(payload);
    state.SetItemsProcessed(state.iterations());
}

// How far TinyXML and the allocator alone scale on the same payloads.
void WriteThreadsFloor(benchmark::State& state) {
    const std::string payload = AlarmPayload(static_cast<uint32_t>(state.thread_index()) + 1, "1");
    for (auto _ : state) {
        ParseAndWalk(payload, [](int number, int alarm) {
            benchmark::DoNotOptimize(number);
            benchmark::DoNotOptimize(alarm);
        });
    }
    state.SetItemsProcessed(state.iterations());
}

// ---- 6: memory per configured trigger, from the allocator's figures ----

void ConfigureThroughDocument(TriggerPlugin& plugin, const char* section, uint32_t count,
                              size_t* bytes) {
    std::string text = "<Kelm Delta=\"1\"><" + std::string(section) + " ID=\"2097152\">";
    for (uint32_t n = 1; n <= count; ++n) {
        text += "<Input Number=\"" + std::to_string(n) + "\" Name=\"" + SoftName(n) +
                "\" Start=\"28800\" End=\"64800\" Days=\"62\" />";
    }
    text += "</" + std::string(section) + "></Kelm>";
    TiXmlDocument document;
    document.Parse(text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    MutexLock lock(&plugin.InstanceLock);
    const size_t before = mallinfo2().uordblks;
    plugin.ApplyConfiguration(document, false);
    *bytes = mallinfo2().uordblks - before;
}

void Memory(benchmark::State& state) {
    const uint32_t count = static_cast<uint32_t>(state.range(0));
    size_t soft = 0;
    size_t time = 0;
    for (auto _ : state) {
        Instance instance;
        ConfigureThroughDocument(instance.Plugin(), "SoftTriggers", count, &soft);
        ConfigureThroughDocument(instance.Plugin(), "TimeTriggers", count, &time);
    }
    state.counters["soft_bytes_per_trigger"] = static_cast<double>(soft) / count;
    state.counters["time_bytes_per_trigger"] = static_cast<double>(time) / count;
    state.counters["name_length"] = static_cast<double>(SoftName(count).size());
}

// ---- 7: parse time per KB of the worst shapes that the parser accepts ----

// A payload of about size bytes built of one shape. The parser's limits
// bound each shape's cost per byte: nesting to 256 levels (every node walks
// up its ancestors), 256 attributes on each element (each is looked up among
// those before it), and the documents that it refuses at the limit.
std::string ShapedPayload(const std::string& shape, size_t size) {
    const auto fill = [size](std::string text, const std::string& piece, const std::string& end) {
        while (text.size() + piece.size() + end.size() <= size) text += piece;
        return text + end;
    };
    const auto repeat = [](const std::string& piece, int n) {
        std::string text;
        for (int i = 0; i < n; ++i) text += piece;
        return text;
    };
    const std::string section = "<Kelm><SoftTriggers ID=\"2097152\">";
    if (shape == "flat") {
        return fill(section, "<Input Number=\"99\" Alarm=\"1\" />", "</SoftTriggers></Kelm>");
    }
    if (shape == "leaves_at_depth_256") {
        return fill("<r>" + repeat("<d>", 254), "<b>x</b>", repeat("</d>", 254) + "</r>");
    }
    if (shape == "nested_256_levels_over_again") {
        return fill("<r>", repeat("<d>", 255) + repeat("</d>", 255), "</r>");
    }
    if (shape == "256_attributes_per_element") {
        std::string element = "<e";
        for (int i = 0; i < 256; ++i) {
            element += " attribute_with_a_long_common_prefix_" + std::to_string(1000 + i) + "=\"\"";
        }
        return fill("<r>", element + "/>", "</r>");
    }
    if (shape == "references") return fill("<r>", "&#x41;&amp;&lt;", "</r>");
    if (shape == "refused_hidden_nesting") {
        return fill("<?xml version=\"1.0\" encoding=\"&UTF-8\"?><r>", "<r>\xC9</r>", "</r>");
    }
    if (shape == "refused_plain_nesting") return fill("<r>", "<a>", "");
    return std::string();
}

void ParseShape(benchmark::State& state, const std::string& shape) {
    const std::string payload = ShapedPayload(shape, static_cast<size_t>(state.range(0)) << 10);
    std::string error;
    for (auto _ : state) {
        TiXmlDocument document;
        benchmark::DoNotOptimize(ParsePayload(payload.data(), payload.size(), &document, &error));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
    state.counters["bytes"] = static_cast<double>(payload.size());
}

void RegisterAll(bool smoke) {
    using benchmark::RegisterBenchmark;
    RegisterBenchmark("write_refresh_module", WriteRefreshModule);
    RegisterBenchmark("write_refresh_floor", WriteRefreshFloor);
    RegisterBenchmark("write_on_off_module", WriteOnOffModule);
    RegisterBenchmark("write_on_off_floor", WriteOnOffFloor);

    const std::vector<int64_t> passSizes =
        smoke ? std::vector<int64_t>{10} : std::vector<int64_t>{10, 1000, 100000};
    for (int64_t size : passSizes) {
        RegisterBenchmark("pass_module", PassModule)->Arg(size);
        RegisterBenchmark("pass_floor", PassFloor)->Arg(size);
    }

    const std::vector<int64_t> configSizes =
        smoke ? std::vector<int64_t>{1000} : std::vector<int64_t>{1000, 10000};
    for (int64_t size : configSizes) {
        RegisterBenchmark("config_update_module", ConfigUpdateModule)
            ->Arg(size)
            ->Unit(benchmark::kMicrosecond);
        RegisterBenchmark("config_update_floor", ConfigUpdateFloor)
            ->Arg(size)
            ->Unit(benchmark::kMicrosecond);
        RegisterBenchmark("config_update_lockhold", ConfigUpdateLockHold)
            ->Arg(size)
            ->Unit(benchmark::kMicrosecond);
    }

    benchmark::internal::Benchmark* threads =
        RegisterBenchmark("write_threads_module", WriteThreadsModule)
            ->Setup(StartSharedInstance)
            ->UseRealTime();
    benchmark::internal::Benchmark* floor =
        RegisterBenchmark("write_threads_floor", WriteThreadsFloor)->UseRealTime();
    for (int n : smoke ? std::vector<int>{1, 2} : std::vector<int>{1, 2, 4, 8}) {
        threads->Threads(n);
        floor->Threads(n);
    }

    RegisterBenchmark("memory", Memory)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

    for (const char* shape : {"flat", "leaves_at_depth_256", "nested_256_levels_over_again",
                              "256_attributes_per_element", "references", "refused_hidden_nesting",
                              "refused_plain_nesting"}) {
        benchmark::internal::Benchmark* parse =
            RegisterBenchmark((std::string("parse_shape/") + shape).c_str(), ParseShape, shape)
                ->Unit(benchmark::kMicrosecond);
        for (int64_t kb : smoke ? std::vector<int64_t>{64} : std::vector<int64_t>{64, 1024}) {
            parse->Arg(kb);
        }
    }
}

// Removes the working directory and what the runs left in it.
void RemoveDirectory(const std::string& path) {
    if (DIR* directory = opendir(path.c_str())) {
        while (const dirent* entry = readdir(directory)) {
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
                unlink((path + "/" + entry->d_name).c_str());
            }
        }
        closedir(directory);
    }
    rmdir(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--smoke") == 0) {
            smoke = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;

    // The configuration file goes where the host's would: a real file system.
    const char* base = getenv("BRACKENFOLD_BENCH_DIR");
    std::string directory =
        std::string(base != nullptr ? base : "/tmp") + "/brackenfold-bench-XXXXXX";
    if (mkdtemp(&directory[0]) == nullptr || chdir(directory.c_str()) != 0) {
        perror("brackenfold_bench: working directory");
        return 1;
    }

    RegisterAll(smoke);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete SharedInstance;
    PassTablesBySize.clear();
    RemoveDirectory(directory);
    return 0;
}
