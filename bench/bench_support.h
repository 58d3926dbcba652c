// Shared pieces of the benchmarks: a private module instance, the payloads,
// the table fillers and the TinyXML-only floors that the module's figures are
// divided by. A benchmark named "<case>_module..." pairs with
// "<case>_floor..."; scripts/bench.sh reads the JSON output and prints the
// ratios.
#ifndef BRACKENFOLD_BENCH_BENCH_SUPPORT_H
#define BRACKENFOLD_BENCH_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <tinyxml.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "brackenfold/host_interface.h"
#include "config/configuration_document.h"
#include "plugin/trigger_plugin.h"

namespace brackenfold_bench {

using namespace brackenfold;

// The least a host can do with a message, so that the module's cost shows.
int32_t CountBytes(HostMessage* message, HostReply* reply);
void CountDelivered(size_t bytes);

// A fresh instance in place of the process-wide one, loaded with CountBytes
// and opened in the working directory with an empty configuration. Not
// copyable; restores the previous instance when destroyed.
class Instance {
  public:
    Instance();
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    TriggerPlugin& Plugin() { return plugin_; }
    // Runs the worker loop on a thread of its own until destruction.
    void StartWorkerLoop();

  private:
    TriggerPlugin plugin_;
    TriggerPlugin* const previous_;
    std::thread loop_;
};

std::string SoftName(uint32_t n);
std::string TimeName(uint32_t n);

// The order in which the tables are filled: numbers ascending, or the same
// numbers in a fixed pseudo-random order (a hand-written file, or triggers
// added over many updates).
enum class FillOrder { Keys, Shuffled };
const char* FillOrderName(FillOrder order);
// 1..count in that order.
std::vector<uint32_t> Numbers(uint32_t count, FillOrder order);

// Soft 1..soft and time 1..time (office hours on weekdays), all off, through
// the instance's own table changes.
void Configure(TriggerPlugin& plugin, uint32_t soft, uint32_t time,
               FillOrder order = FillOrder::Keys);

void CallWrite(const std::string& payload);
// An alarm document with one Input for number per character of alarms
// ("1", "10", ...).
std::string AlarmPayload(uint32_t number, const char* alarms);

// An integer attribute read with the C library's strtol: the cheapest read
// with QueryIntAttribute's result.
inline bool ReadInt(const TiXmlElement& element, const char* name, int* value) {
    const char* text = element.Attribute(name);
    if (text == nullptr) return false;
    char* end = nullptr;
    *value = static_cast<int>(strtol(text, &end, 10));
    return end != text;
}

// The floor of an alarm document: copy, parse, find the section, read each
// Input and hand its number and alarm to onInput.
template <typename OnInput>
void ParseAndWalk(const std::string& payload, OnInput onInput) {
    const std::string copy(payload.data(), payload.size());
    TiXmlDocument document;
    document.Parse(copy.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    const TiXmlElement* section = document.RootElement()->FirstChildElement("SoftTriggers");
    int id = 0;
    if (!ReadInt(*section, "ID", &id) || id != ModuleId) return;
    for (const TiXmlElement* input = section->FirstChildElement("Input"); input != nullptr;
         input = input->NextSiblingElement("Input")) {
        int number = 0;
        int alarm = 0;
        if (ReadInt(*input, "Number", &number) && ReadInt(*input, "Alarm", &alarm)) {
            onInput(number, alarm);
        }
    }
}

// The floor of one event: the same document, printed compactly and "delivered".
void BuildAndPrintEvent(int number, int alarm);

// Registration, one function per file; smoke registers the smallest sizes.
void RegisterWriteBenchmarks(bool smoke);
void RegisterPassBenchmarks(bool smoke);
void RegisterConfigurationBenchmarks(bool smoke);
void RegisterParseBenchmarks(bool smoke);
void RegisterMemoryBenchmarks(bool smoke);
void RegisterTapBenchmarks(bool smoke);
// Releases what the registered benchmarks kept between runs.
void ReleaseWriteBenchmarks();
void ReleasePassBenchmarks();
// Unloads the tap, so that its trace is written and closed before the
// working directory is removed.
void ReleaseTapBenchmarks();

}  // namespace brackenfold_bench

#endif
