// Shared set-up and invariant checks of the libFuzzer targets. Every target
// runs the module in a private temporary working directory, since the module
// reads and writes its configuration file relative to the working directory.
#ifndef BRACKENFOLD_FUZZ_HARNESS_H
#define BRACKENFOLD_FUZZ_HARNESS_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <tuple>

#include "brackenfold/host_interface.h"
#include "config/configuration_document.h"
#include "plugin/trigger_plugin.h"

namespace fuzzharness {

// Reports the broken invariant on standard error and aborts, so that
// libFuzzer records the input as a crash.
[[noreturn]] void Fail(const char* what, const std::string& detail = std::string());

// The callback handed to Load: checks every message and counts it by kind.
int32_t CheckingCallback(HostMessage* message, HostReply* reply);

// Messages of each kind seen by CheckingCallback since the last reset.
struct MessageCounts {
    int events = 0;   // kind 4
    int logs = 0;     // kind 64
    int reports = 0;  // kind 256
};
MessageCounts TakeMessageCounts();

// Once per process: rewrites relative path arguments of libFuzzer to absolute
// ones (the working directory changes below), adds an artifact prefix in the
// original directory, changes into a fresh temporary directory, removed at
// exit, and calls Load and Open. Returns nothing; failures abort.
void SetUpProcess(int* argc, char*** argv);

// Sends text through IOCTL command 2; aborts when the Result is not 0.
void SendUpdate(const std::string& text);
// Sends text through Write from another sender; aborts when the Result is not 0.
void SendAlarms(const std::string& text);

// The configured fields of both tables, compared by number.
struct TableSnapshot {
    std::map<uint32_t, std::string> soft;
    std::map<uint32_t, std::tuple<std::string, int32_t, int32_t, int32_t>> time;
    bool operator==(const TableSnapshot& other) const {
        return soft == other.soft && time == other.time;
    }
};
TableSnapshot Snapshot(brackenfold::TriggerPlugin* plugin);
std::string Describe(const TableSnapshot& tables);

// Loads the configuration file as Open does, applies it with fromFile to the
// empty tables of a fresh instance and aborts unless the result equals
// expected: the file that the module wrote must restore its tables.
void CheckFileReproduces(const TableSnapshot& expected);

// Deletes the files that the module keeps aside ("Brackenfold.xml.unloadable-*"
// and "Brackenfold.xml.edited-*") and aborts on any other file but the
// configuration file itself, such as a temporary file left behind by a save.
// With original given, every kept file must hold exactly those bytes: the
// file as it was before Open.
void CleanWorkingDirectory(const std::string* original = nullptr);

}  // namespace fuzzharness

#endif
