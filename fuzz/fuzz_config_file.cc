// The configuration file read at Open. Per input, the bytes become
// "Brackenfold.xml" and a private instance with empty tables runs Open on a
// thread with a host-sized stack: no crash or leak, the announcement and one
// report, the file that Open rewrites must load and restore exactly the
// tables it left, a copy kept aside (unloadable or hand-edited) holds the
// input exactly, and the tree that the module's parse of the bytes accepts
// stays within the parser's limits.
#include <stdio.h>
#include <tinyxml.h>

#include <memory>
#include <string>

#include "config/xml_parsing.h"
#include "fuzz/harness.h"
#include "fuzz/parse_limits.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzzharness::SetUpProcess(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* file = fopen(brackenfold::ConfigurationFileName, "wb");
    if (file == nullptr) fuzzharness::Fail("cannot write the configuration file");
    if (size > 0 && fwrite(data, 1, size, file) != size) fuzzharness::Fail("short write");
    if (fclose(file) != 0) fuzzharness::Fail("fclose");

    auto local = std::make_unique<brackenfold::TriggerPlugin>();
    local->Channel.SetCallback(fuzzharness::CheckingCallback);
    brackenfold::TriggerPlugin* global = brackenfold::ReplacePluginInstanceForTesting(local.get());
    fuzzharness::TakeMessageCounts();

    OpenReply reply{};
    reply.Result = reply.Result2 = 12345;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    fuzzharness::RunOnSmallStack([&reply, &bytes] {
        Open(nullptr, &reply);
        TiXmlDocument document;
        std::string error;
        if (brackenfold::ParseFileBytes(&bytes, &document, &error)) {
            fuzzharness::CheckAcceptedShape(document, fuzzharness::ParsedLength(bytes, true),
                                            "the file at Open");
        }
    });
    if (reply.Result != 0 || reply.Result2 != 0) fuzzharness::Fail("OpenReply");

    const fuzzharness::MessageCounts counts = fuzzharness::TakeMessageCounts();
    if (counts.reports != 2) fuzzharness::Fail("Open: announcement and one report expected");
    if (counts.events != 0) fuzzharness::Fail("Open sent a trigger event");
    fuzzharness::CheckFileReproduces(fuzzharness::Snapshot(local.get()));
    const std::string original(reinterpret_cast<const char*>(data), size);
    fuzzharness::CleanWorkingDirectory(&original);
    brackenfold::ReplacePluginInstanceForTesting(global);
    return 0;
}
