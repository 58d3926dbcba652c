// Configuration updates through IOCTL command 2, on a thread with a
// host-sized stack. Per input, a private instance holding the baseline
// configuration takes the update, so inputs do not depend on each other.
// After an accepted update (one report) the file written must load and
// restore exactly the tables; after a refused one no file may have been
// written. The tree that the module's parse accepts stays within the
// parser's limits.
#include <tinyxml.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "config/xml_parsing.h"
#include "fuzz/harness.h"
#include "fuzz/parse_limits.h"

namespace {

const char* const Baseline =
    "<Kelm Delta=\"1\"><SoftTriggers ID=\"2097152\">"
    "<Input Number=\"1\" Name=\"Door\" /><Input Number=\"2\" Name=\"Yard\" />"
    "</SoftTriggers><TimeTriggers ID=\"2097152\">"
    "<Input Number=\"5\" Name=\"Night\" Start=\"79200\" End=\"21599\" Days=\"62\" />"
    "<Input Number=\"-7\" Name=\"All &amp; day\" Start=\"0\" End=\"86399\" Days=\"127\" />"
    "</TimeTriggers></Kelm>";

TiXmlDocument BaselineDocument;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzzharness::SetUpProcess(argc, argv);
    BaselineDocument.Parse(Baseline, nullptr, TIXML_DEFAULT_ENCODING);
    if (BaselineDocument.Error()) fuzzharness::Fail("baseline does not parse");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto local = std::make_unique<brackenfold::TriggerPlugin>();
    local->Channel.SetCallback(fuzzharness::CheckingCallback);
    unlink(brackenfold::ConfigurationFileName);
    {
        // Open's loading of a missing file: nothing applied, updates accepted.
        brackenfold::MutexLock lock(&local->Engine.InstanceLock);
        local->Configuration.LoadConfigurationFile(local->Engine);
        if (!brackenfold::ApplyConfiguration(local->Engine, BaselineDocument, false)) {
            fuzzharness::Fail("baseline refused");
        }
    }
    brackenfold::TriggerPlugin* global = brackenfold::ReplacePluginInstanceForTesting(local.get());
    unlink(brackenfold::ConfigurationFileName);
    fuzzharness::TakeMessageCounts();

    const std::string text(reinterpret_cast<const char*>(data), size);
    fuzzharness::RunOnSmallStack([&text] {
        fuzzharness::SendUpdate(text);
        TiXmlDocument document;
        std::string error;
        if (brackenfold::ParsePayload(text.data(), text.size(), &document, &error)) {
            fuzzharness::CheckAcceptedShape(document, fuzzharness::ParsedLength(text, false),
                                            "IOCTL 2");
        }
    });

    const fuzzharness::MessageCounts counts = fuzzharness::TakeMessageCounts();
    const bool saved = access(brackenfold::ConfigurationFileName, F_OK) == 0;
    if (counts.reports > 1) fuzzharness::Fail("more than one report for one update");
    if (counts.reports == 1) {
        if (!saved) fuzzharness::Fail("accepted update not saved");
        fuzzharness::CheckFileReproduces(fuzzharness::Snapshot(local.get()));
    } else if (saved) {
        fuzzharness::Fail("file written without a report");
    }
    fuzzharness::CleanWorkingDirectory();
    brackenfold::ReplacePluginInstanceForTesting(global);
    return 0;
}
