// Saves that write the configuration file in place (same inode, so that its
// other hard links, its owner and its ACLs stay), made crash-safe by a
// journal beside it, and the completion of such a save at the next Open.
//
// The journal "<target>.journal" holds one header line, "Brackenfold journal
// 1 <device> <inode> <length> <checksum>\n" (decimal, the checksum 64-bit
// FNV-1a in 16 hex digits), then the whole new text. It is written as a
// temporary file of the module, fsynced, renamed to its name and the
// directory fsynced before the target is touched, so that after a crash
// either the target is whole (old or new) or a complete journal can finish
// it. A journal whose header does not match its text, or whose device and
// inode are not the target's, is never applied.
//
// Stateless; callers serialise access to one target (the module holds
// InstanceLock).
#ifndef BRACKENFOLD_CONFIG_IN_PLACE_SAVE_H
#define BRACKENFOLD_CONFIG_IN_PLACE_SAVE_H

#include <sys/stat.h>

#include <string>

#include "config/file_system.h"

namespace brackenfold {

std::string JournalName(const std::string& target);

enum class SaveMethod {
    Renamed,                // a new file renamed over the target
    InPlaceWithJournal,     // written in place after its journal
    InPlaceWithoutJournal,  // written in place; the directory refused the journal
};

// Writes text over the regular file target, whose status before the save is
// old. With a journal where journalPossible and the directory lets the
// module create one; otherwise (a directory that refuses new files: EACCES,
// EPERM) without, in an order that leaves a torn file unparsable: its first
// byte is made NUL and synced, the rest written, and the first byte written
// last. *method says which was done. Returns false with *error set to a text
// for the log (the system's reason, then where the save stands); a journal
// that can still complete the save stays beside the target, one that would
// not is removed.
bool SaveInPlace(FileSystem& system, const std::string& target, const std::string& text,
                 const struct stat& old, bool journalPossible, SaveMethod* method,
                 std::string* error);

// What Open found beside the target.
struct JournalRecovery {
    enum Outcome {
        None,       // no journal, or one that another process holds (a save in flight)
        Completed,  // its text is now the target's, and the journal is gone
        Discarded,  // incomplete or another file's: removed, not applied
        Ignored,    // not the module's to apply or remove (another user's, a link...)
        Failed,     // the module's, but it could not be read or written in place: left as it is
    };
    Outcome Result = None;
    std::string Journal;  // its name
    std::string Detail;   // Discarded, Ignored, Failed: why
};

// Completes a save that a crash interrupted: a journal that this process's
// effective user or root owns, that is a regular file with one link, that no
// other process holds, that is whole and that names the target's device and
// inode is written in place over the target (synced), then removed.
JournalRecovery RecoverJournal(FileSystem& system, const std::string& target);

}  // namespace brackenfold

#endif
