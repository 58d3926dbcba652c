/*
 * Stands up a private plugin instance for a benchmark, fills its trigger tables, feeds it alarm
 * documents and tallies the bytes it sends back. An Instance must exist before CallWrite, since
 * its constructor swaps in the plugin and loads it with CountBytes as the host callback. Module
 * output and the TinyXML floor add to the same process-wide counter, so both sides bear the same
 * delivery cost.
 */
#include "bench_support.h"

#include <unistd.h>

#include <algorithm>
#include <random>

namespace brackenfold_bench {

namespace {

// Relaxed increments suffice: threads only add to a sum, and no other data is published through
// it.
std::atomic<uint64_t> DeliveredBytes{0};

}  // namespace

int32_t CountBytes(HostMessage* message, HostReply*) {
    CountDelivered(message->TextLength);
    return 0;
}

void CountDelivered(size_t bytes) { DeliveredBytes.fetch_add(bytes, std::memory_order_relaxed); }

// The old configuration file goes before Open, so triggers saved by an earlier run cannot leak
// into this one.
Instance::Instance() : previous_(ReplacePluginInstanceForTesting(&plugin_)) {
    unlink(ConfigurationFileName);
    LoadRequest load{};
    load.HostCallback = CountBytes;
    PluginDescriptor descriptor{};
    Load(&load, &descriptor);
    OpenReply reply{};
    Open(nullptr, &reply);
}

// The loop must end before plugin_ is destroyed, as its thread uses that member; join would block
// without the stop request.
Instance::~Instance() {
    if (loop_.joinable()) {
        plugin_.Engine.StopWorkerLoop();
        loop_.join();
    }
    ReplacePluginInstanceForTesting(previous_);
}

// Call at most once per instance: assigning over a joinable thread terminates the process.
void Instance::StartWorkerLoop() {
    loop_ = std::thread([this] { plugin_.Engine.RunWorkerLoop(); });
}

std::string SoftName(uint32_t n) { return "Input " + std::to_string(n); }
std::string TimeName(uint32_t n) { return "Window " + std::to_string(n); }

const char* FillOrderName(FillOrder order) {
    return order == FillOrder::Keys ? "keys" : "shuffled";
}

std::vector<uint32_t> Numbers(uint32_t count, FillOrder order) {
    std::vector<uint32_t> numbers(count);
    for (uint32_t n = 0; n < count; ++n) numbers[n] = n + 1;
    // The fixed seed repeats the same order on every run, keeping timings comparable.
    if (order == FillOrder::Shuffled) std::shuffle(numbers.begin(), numbers.end(), std::mt19937(7));
    return numbers;
}

void Configure(TriggerPlugin& plugin, uint32_t soft, uint32_t time, FillOrder order) {
    MutexLock lock(&plugin.Engine.InstanceLock);
    for (uint32_t n : Numbers(soft, order)) plugin.Engine.SetSoftTrigger(n, SoftName(n));
    // Each window runs from 08:00 (28800 s) to 18:00 (64800 s); 62 sets day bits 1 to 5.
    for (uint32_t n : Numbers(time, order))
        plugin.Engine.SetTimeTrigger(n, TimeName(n), 28800, 64800, 62);
}

void CallWrite(const std::string& payload) {
    WriteRequest request{};
    request.Length = static_cast<uint32_t>(payload.size());
    request.Data = payload.data();
    request.SenderId = 1;
    WriteReply reply{};
    Write(&request, &reply);
}

// Number 3 with "10" yields two Inputs for trigger 3, Alarm 1 and then Alarm 0.
std::string AlarmPayload(uint32_t number, const char* alarms) {
    std::string text = "<Kelm><SoftTriggers ID=\"2097152\">";
    for (const char* alarm = alarms; *alarm != '\0'; ++alarm) {
        text += "<Input Number=\"" + std::to_string(number) + "\" Alarm=\"" + *alarm + "\" />";
    }
    return text + "</SoftTriggers></Kelm>";
}

void BuildAndPrintEvent(int number, int alarm) {
    TiXmlDocument document;
    // LinkEndChild hands each node to its parent, so the document frees the whole tree.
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
    CountDelivered(printer.Size());
}

}  // namespace brackenfold_bench
