// Rows 4, 6 and 7: a configuration update, memory per trigger, and Open with
// a large configuration file.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <memory>

#include "bench_support.h"

namespace brackenfold_bench {

namespace {

// ---- 4: an accepted configuration update that adds one trigger ----

// count configured: count/2 soft and count/2 time; the update adds soft count/2 + 1.
uint32_t AddedNumber(uint32_t count) { return count / 2 + 1; }

std::string AddPayload(uint32_t number) {
    return "<Kelm Delta=\"1\"><SoftTriggers ID=\"2097152\"><Input Number=\"" +
           std::to_string(number) + "\" Name=\"" + SoftName(number) + "\" /></SoftTriggers></Kelm>";
}

void RemoveAdded(TriggerPlugin& plugin, uint32_t count) {
    MutexLock lock(&plugin.Engine.InstanceLock);
    plugin.Engine.DeleteSoftTrigger(AddedNumber(count));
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
        RemoveAdded(plugin, count);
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
        RemoveAdded(plugin, count);
        TiXmlDocument document;
        document.Parse(payload.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
        state.ResumeTiming();
        MutexLock lock(&plugin.Engine.InstanceLock);
        if (ApplyConfiguration(plugin.Engine, document, false)) {
            plugin.Configuration.PublishConfiguration(plugin.Engine);
        }
    }
}

// The configuration document of soft 1..soft and time 1..time, as TinyXML
// builds it.
void BuildFloorDocument(uint32_t soft, uint32_t time, TiXmlDocument* document) {
    document->LinkEndChild(new TiXmlDeclaration("", "", ""));
    TiXmlElement* root = new TiXmlElement("Kelm");
    root->SetAttribute("Delta", 0);
    document->LinkEndChild(root);
    TiXmlElement* softSection = new TiXmlElement("SoftTriggers");
    softSection->SetAttribute("ID", ModuleId);
    root->LinkEndChild(softSection);
    for (uint32_t n = 1; n <= soft; ++n) {
        TiXmlElement* input = new TiXmlElement("Input");
        input->SetAttribute("Number", static_cast<int>(n));
        input->SetAttribute("Name", SoftName(n));
        softSection->LinkEndChild(input);
    }
    TiXmlElement* timeSection = new TiXmlElement("TimeTriggers");
    timeSection->SetAttribute("ID", ModuleId);
    root->LinkEndChild(timeSection);
    for (uint32_t n = 1; n <= time; ++n) {
        TiXmlElement* input = new TiXmlElement("Input");
        input->SetAttribute("Number", static_cast<int>(n));
        input->SetAttribute("Name", TimeName(n));
        input->SetAttribute("Start", 28800);
        input->SetAttribute("End", 64800);
        input->SetAttribute("Days", 62);
        timeSection->LinkEndChild(input);
    }
}

// The floor: the same document built and printed by TinyXML, then one write,
// one fsync and one rename in the same directory.
void ConfigUpdateFloor(benchmark::State& state) {
    const uint32_t count = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        TiXmlDocument document;
        BuildFloorDocument(count / 2 + 1, count / 2, &document);
        TiXmlPrinter printer;  // four spaces per depth, one node per line, as in the file
        document.Accept(&printer);
        const int fd = open("floor.tmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const ssize_t written = write(fd, printer.CStr(), printer.Size());
        const bool ok = written == static_cast<ssize_t>(printer.Size()) && fsync(fd) == 0;
        close(fd);
        if (!ok || rename("floor.tmp", "floor.xml") != 0) state.SkipWithError("floor write failed");
    }
}

// ---- 7: Open with a configuration file of count triggers ----

constexpr const char* OpenFloorFile = "open-floor.xml";

// Both sides read a file of count/2 soft and count/2 time triggers as the
// module itself writes it.
void WriteOpenFiles(uint32_t count) {
    TiXmlDocument document;
    BuildFloorDocument(count / 2, count / 2, &document);
    document.SaveFile(ConfigurationFileName);
    document.SaveFile(OpenFloorFile);
}

// Open's configuration steps on a fresh instance: the announcement, loading
// and applying the file, and its publication (the file rewritten, the report
// sent). Building and destroying the instance are not timed.
void OpenModule(benchmark::State& state) {
    WriteOpenFiles(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        auto plugin = std::make_unique<TriggerPlugin>();
        plugin->Channel.SetCallback(CountBytes);
        state.ResumeTiming();
        plugin->AnnounceModule();
        {
            MutexLock lock(&plugin->Engine.InstanceLock);
            plugin->Configuration.LoadConfigurationFile(plugin->Engine);
            plugin->Configuration.PublishConfiguration(plugin->Engine);
        }
        state.PauseTiming();
        plugin.reset();
        state.ResumeTiming();
    }
}

// The floor: TinyXML loads the same file and prints it in the file's form.
void OpenFloor(benchmark::State& state) {
    WriteOpenFiles(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        TiXmlDocument document(OpenFloorFile);
        document.LoadFile(TIXML_DEFAULT_ENCODING);
        TiXmlPrinter printer;
        document.Accept(&printer);
        CountDelivered(printer.Size());
    }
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
    MutexLock lock(&plugin.Engine.InstanceLock);
    const size_t before = mallinfo2().uordblks;
    ApplyConfiguration(plugin.Engine, document, false);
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

}  // namespace

void RegisterConfigurationBenchmarks(bool smoke) {
    using benchmark::RegisterBenchmark;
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
    for (int64_t openSize :
         smoke ? std::vector<int64_t>{1000} : std::vector<int64_t>{100000, 200000}) {
        RegisterBenchmark("open_module", OpenModule)->Arg(openSize)->Unit(benchmark::kMillisecond);
        RegisterBenchmark("open_floor", OpenFloor)->Arg(openSize)->Unit(benchmark::kMillisecond);
    }

    RegisterBenchmark("memory", Memory)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
}

}  // namespace brackenfold_bench
