// Alarm documents through the exported Write, on a thread with a host-sized
// stack, against a module configured with a few soft triggers. Per input: no
// crash or leak, every message well formed, the configuration untouched, no
// report sent, and the tree that the module's parse accepts within the
// parser's limits.
#include <tinyxml.h>

#include <string>

#include "config/xml_parsing.h"
#include "fuzz/harness.h"
#include "fuzz/parse_limits.h"

namespace {

const char* const Baseline =
    "<Kelm Delta=\"1\"><SoftTriggers ID=\"2097152\">"
    "<Input Number=\"1\" Name=\"Door\" /><Input Number=\"3\" Name=\"Yard\" />"
    "<Input Number=\"4\" Name=\"\" /><Input Number=\"-1\" Name=\"Last\" />"
    "</SoftTriggers><TimeTriggers ID=\"2097152\">"
    "<Input Number=\"3\" Name=\"Night\" Start=\"79200\" End=\"21599\" Days=\"62\" />"
    "</TimeTriggers></Kelm>";

// Switches every baseline soft trigger off again, so inputs do not depend on
// the alarms of earlier ones.
const char* const AllOff =
    "<Kelm><SoftTriggers ID=\"2097152\"><Input Number=\"1\" Alarm=\"0\" />"
    "<Input Number=\"3\" Alarm=\"0\" /><Input Number=\"4\" Alarm=\"0\" />"
    "<Input Number=\"-1\" Alarm=\"0\" /></SoftTriggers></Kelm>";

fuzzharness::TableSnapshot Configured;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzzharness::SetUpProcess(argc, argv);
    fuzzharness::SendUpdate(Baseline);
    Configured = fuzzharness::Snapshot(brackenfold::ThePlugin());
    if (Configured.soft.size() != 4 || Configured.time.size() != 1) {
        fuzzharness::Fail("baseline not applied", fuzzharness::Describe(Configured));
    }
    fuzzharness::TakeMessageCounts();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    fuzzharness::RunOnSmallStack([&text] {
        fuzzharness::SendAlarms(text);
        TiXmlDocument document;
        std::string error;
        if (brackenfold::ParsePayload(text.data(), text.size(), &document, &error)) {
            fuzzharness::CheckAcceptedShape(document, fuzzharness::ParsedLength(text, false),
                                            "Write");
        }
    });
    if (!(fuzzharness::Snapshot(brackenfold::ThePlugin()) == Configured)) {
        fuzzharness::Fail("an alarm document changed the configuration");
    }
    fuzzharness::SendAlarms(AllOff);
    {
        brackenfold::TriggerPlugin* plugin = brackenfold::ThePlugin();
        brackenfold::MutexLock lock(&plugin->Engine.InstanceLock);
        plugin->Engine.ForEachSoftTrigger([](uint32_t number, const std::string&,
                                             const brackenfold::SoftTriggerRecord& record) {
            if (brackenfold::IsValidCalendarTime(record.LastAlarmTime)) {
                fuzzharness::Fail("soft trigger still on after alarm 0", std::to_string(number));
            }
        });
    }
    if (fuzzharness::TakeMessageCounts().reports != 0) fuzzharness::Fail("Write sent a report");
    return 0;
}
