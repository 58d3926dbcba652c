// Saves that write the configuration file in place (same inode, so that its
// other hard links, its owner and its ACLs stay), made crash-safe by a
// journal beside it, and the completion of such a save at the next Open.
//
// Every in-place write writes the file's first byte last: it is made NUL and
// synced, the rest is written, the file truncated and synced, and the first
// byte written and synced. A file that a crash left torn therefore starts
// with a NUL and never parses, whoever opens it next and wherever the folder
// was copied; a journal can still complete it.
//
// The journal "<name>.journal" holds one header line, "Brackenfold journal 2
// <old length> <old checksum> <new length> <new checksum>\n" (decimal
// lengths, 64-bit FNV-1a checksums in 16 hex digits), then the file's text
// before the save and the new text. It is written as a temporary file of the
// module, fsynced, given its name without replacing any file and the
// directory fsynced before the file is touched. A journal is applied only to
// a file that is, byte for byte, a state that its save could have left: the
// old text, the new text, or a mixture of the two that the write allows
// (each byte the old one, the new one, a NUL first byte, or a zero past the
// old end, the length between the two texts'). Anything else (a hand edit, a
// restored copy, another file, a journal of an earlier version or one cut
// short) is never applied and never deleted: it is moved aside as
// "<name>.journal-unapplied-YYYYMMDD-HHMMSS".
//
// Stateless; callers serialise access to one target (the module holds
// InstanceLock).
#ifndef BRACKENFOLD_CONFIG_IN_PLACE_SAVE_H
#define BRACKENFOLD_CONFIG_IN_PLACE_SAVE_H

#include <sys/stat.h>

#include <string>

#include "config/file_system.h"
#include "config/final_target.h"

namespace brackenfold {

std::string JournalName(const std::string& name);

enum class SaveMethod {
    Renamed,                // a new file renamed over the target
    InPlaceWithJournal,     // written in place after its journal
    InPlaceWithoutJournal,  // written in place; no journal could be made
};

// Writes text over the regular file target, whose status before the save is
// old (the file is opened again and must still be that inode). With a
// journal where journalPossible, the directory lets the module create one
// and the old text is no longer than a document may be; otherwise without.
// A file already at the journal's name is never replaced: it is moved aside
// first (its new name in *keptJournal, a path for the log), and where that
// cannot be done the save goes on without a journal. *method says which was
// done. Returns false with *error set to a text for the log (the system's
// reason, then where the save stands); a journal that can still complete the
// save stays beside the target, one that would not is removed.
bool SaveInPlace(FileSystem& system, const TargetFile& target, const std::string& text,
                 const struct stat& old, bool journalPossible, SaveMethod* method,
                 std::string* keptJournal, std::string* error);

// What Open found beside the target.
struct JournalRecovery {
    enum Outcome {
        None,       // no journal, or one that another process holds (a save in flight)
        Completed,  // its text is now the target's, and the journal is gone
        KeptAside,  // not applied: moved aside as Kept, for the operator
        Ignored,    // not the module's to apply or move (another user's, a link...)
        Failed,     // the module's, but it could not be read, moved or applied: left as it is
    };
    Outcome Result = None;
    std::string Journal;  // its path
    std::string Kept;     // KeptAside: its new path
    std::string Detail;   // KeptAside, Ignored, Failed: why
};

// Completes a save that a crash interrupted: a journal that this process's
// effective user or root owns, that is a regular file with one link, that no
// other process holds and that is whole is written in place over the target
// (synced) when the target is a state that its save could have left, then
// removed; otherwise it is moved aside.
JournalRecovery RecoverJournal(FileSystem& system, const TargetFile& target);

}  // namespace brackenfold

#endif
