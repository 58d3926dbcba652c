#include "config/configuration_store.h"

#include <tinyxml.h>

#include "config/configuration_file.h"
#include "config/passed_over_parts.h"
#include "log/send_log.h"

namespace brackenfold {

ConfigurationStore::ConfigurationStore(FileSystem& system, const char* path)
    : system_(system), path_(path) {}

bool ConfigurationStore::Load(TiXmlDocument* document) {
    heldBack_.clear();
    heldBackLogged_ = false;
    unjournaledLogged_ = false;
    const char* name = path_.c_str();
    TargetFile target;
    std::string refusal;
    int error = 0;
    if (!ResolveFinalTarget(system_, path_, &target, &error, &refusal)) {
        if (!refusal.empty()) {
            heldBack_ = "a symbolic link of another user is not followed";
            SendLog(ErrorLogLevel, "config file %s: %s; it is left as it is", name,
                    refusal.c_str());
            return false;
        }
        heldBack_ = "it cannot be read: " + ErrorText(error);
        SendLog(ErrorLogLevel, "config file %s cannot be read (%s): it is left as it is", name,
                ErrorText(error).c_str());
        return false;
    }
    if (target.Reachable() && IsModuleCopyName(target.Name())) {
        heldBack_ = "it leads to a copy kept aside";
        SendLog(ErrorLogLevel,
                "config file %s leads to %s, a copy that the module keeps aside or one of its own "
                "files: it is neither read nor replaced",
                name, target.Path().c_str());
        return false;
    }
    RemoveLeftoverTemporaryFiles(system_, target);
    if (!CompleteInterruptedSave(target)) return false;
    const FileReading reading = ReadRegularFile(system_, target, document);
    switch (reading.Result) {
        case FileReading::Missing:
            return false;
        case FileReading::NotRegular:
            heldBack_ = "it is " + reading.Fault;
            SendLog(ErrorLogLevel,
                    "config file %s is %s, not a regular file: it is neither read nor replaced",
                    name, reading.Fault.c_str());
            return false;
        case FileReading::Unreadable:
            heldBack_ = "it cannot be read: " + reading.Fault;
            SendLog(ErrorLogLevel, "config file %s cannot be read (%s): it is left as it is", name,
                    reading.Fault.c_str());
            return false;
        case FileReading::Unparsable: {
            // The publication that follows would replace the file: keep it
            // for the operator to mend, and say so, since the triggers vanish.
            std::string failure;
            const std::string kept = KeepUnloadableFile(system_, target, &failure);
            if (!kept.empty()) {
                SendLog(ErrorLogLevel, "config file %s does not load (%s); kept as %s", name,
                        reading.Fault.c_str(), kept.c_str());
                // A name that still leads to what was kept (a link to
                // /proc/self/fd/N) would make the next save overwrite it.
                TargetFile now;
                if (ResolveFinalTarget(system_, path_, &now, &error) && now.Reachable() &&
                    IsModuleCopyName(now.Name())) {
                    heldBack_ = "it leads to the copy kept aside";
                    SendLog(ErrorLogLevel,
                            "config file %s now leads to %s, the copy kept aside: it is not "
                            "replaced",
                            name, now.Path().c_str());
                }
            } else {
                heldBack_ = "it does not load and keeping it failed";
                SendLog(ErrorLogLevel,
                        "config file %s does not load (%s); keeping it failed: %s; it is not "
                        "replaced",
                        name, reading.Fault.c_str(), failure.c_str());
            }
            return false;
        }
        case FileReading::Loaded:
            break;
    }
    PassedOverPart first;
    const size_t dropped = CountDroppedParts(*document, reading.Tail, &first);
    if (dropped != 0) {
        std::string failure;
        const std::string kept =
            KeepEditedCopy(system_, target, reading.Bytes, reading.Status, &failure);
        if (!kept.empty()) {
            SendLog(ErrorLogLevel,
                    "config file %s: hand edits kept as %s; the rewrite drops %zu of them, the "
                    "first at row %d column %d: %s",
                    name, kept.c_str(), dropped, first.Row, first.Column, first.Text.c_str());
        } else {
            // The file is applied all the same; it is only never rewritten.
            heldBack_ = "keeping a copy of its hand edits failed";
            SendLog(ErrorLogLevel,
                    "config file %s: keeping a copy of hand edits failed (%s); it is not "
                    "replaced, since the rewrite drops %zu of them, the first at row %d column "
                    "%d: %s",
                    name, failure.c_str(), dropped, first.Row, first.Column, first.Text.c_str());
        }
    }
    return true;
}

bool ConfigurationStore::CompleteInterruptedSave(const TargetFile& target) {
    const char* name = path_.c_str();
    const JournalRecovery recovery = RecoverJournal(system_, target);
    const char* journal = recovery.Journal.c_str();
    switch (recovery.Result) {
        case JournalRecovery::None:
            break;
        case JournalRecovery::Completed:
            SendLog(ErrorLogLevel,
                    "config file %s: a save that was cut short was completed from its journal %s",
                    name, journal);
            break;
        case JournalRecovery::KeptAside:
            SendLog(ErrorLogLevel, "config file %s: journal %s not applied, kept as %s: %s", name,
                    journal, recovery.Kept.c_str(), recovery.Detail.c_str());
            break;
        case JournalRecovery::Ignored:
            SendLog(ErrorLogLevel, "config file %s: journal %s ignored and left as it is: %s", name,
                    journal, recovery.Detail.c_str());
            break;
        case JournalRecovery::Failed:
            // The file may be torn; the journal stays to complete it later.
            heldBack_ = "completing a save from its journal failed";
            SendLog(ErrorLogLevel,
                    "config file %s: completing a save that was cut short from its journal %s "
                    "failed (%s): both are left as they are",
                    name, journal, recovery.Detail.c_str());
            return false;
    }
    return true;
}

void ConfigurationStore::Save(const std::string& text) {
    if (!heldBack_.empty()) {
        if (!heldBackLogged_) {
            heldBackLogged_ = true;
            SendLog(ErrorLogLevel,
                    "config save skipped: %s is not replaced (%s) until an Open reads it",
                    path_.c_str(), heldBack_.c_str());
        }
        return;
    }
    std::string error, keptJournal;
    SaveMethod method = SaveMethod::Renamed;
    const bool saved = SaveFileText(system_, text, path_, &error, &method, &keptJournal);
    if (!keptJournal.empty()) {
        SendLog(ErrorLogLevel,
                "config file %s: a journal found at the save was not applied; kept as %s",
                path_.c_str(), keptJournal.c_str());
    }
    if (method == SaveMethod::InPlaceWithoutJournal && !unjournaledLogged_) {
        unjournaledLogged_ = true;
        SendLog(ErrorLogLevel,
                "config file %s is written in place without a journal, since its directory "
                "refuses new files: a crash during a save leaves it unloadable",
                path_.c_str());
    }
    // A failure is logged, since the host's report would otherwise claim a
    // configuration that the next start will not find.
    if (!saved) SendLog(ErrorLogLevel, "config save error %s: %s", path_.c_str(), error.c_str());
}

}  // namespace brackenfold
