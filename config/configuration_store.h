// The configuration file as the module keeps it across the Opens of one load
// of the library: what Open found, and whether saves may replace it.
//
// A file that Open could not read as a regular file (a FIFO, a directory, a
// device or socket, or one that failed to open or read: EACCES, EMFILE, EIO,
// ELOOP...) is the operator's to mend: it is left in place, and no save
// replaces it from that Open until the next Open that reads the file (or
// finds none). The same holds when a file that does not parse, or one whose
// hand edits the rewrite would drop, could not be kept first, and when the
// name leads to one of the module's own kept copies.
//
// Not thread-safe: the module calls it with InstanceLock held. It logs
// through SendLog; the callers hold those records back until the lock is
// released (DeferLogRecords).
#ifndef BRACKENFOLD_CONFIG_CONFIGURATION_STORE_H
#define BRACKENFOLD_CONFIG_CONFIGURATION_STORE_H

#include <string>

#include "config/file_system.h"
#include "config/final_target.h"

class TiXmlDocument;

namespace brackenfold {

class ConfigurationStore {
  public:
    // path is the configuration file's name; system must outlive the store.
    ConfigurationStore(FileSystem& system, const char* path);
    ConfigurationStore(const ConfigurationStore&) = delete;
    ConfigurationStore& operator=(const ConfigurationStore&) = delete;

    // Open's reading: removes the leftovers of this module's interrupted
    // saves beside the final target and completes a save in place that a
    // crash cut short (from its journal), then reads it. Returns true when
    // *document holds the file, to be applied. Logs at level 75 what the
    // operator must know: a symbolic link that is not followed; a journal
    // applied, kept aside unapplied or ignored; a file that is not regular or
    // cannot be read; one that does not load (kept aside as
    // "<name>.unloadable-YYYYMMDD-HHMMSS"); one with parts that the rewrite
    // drops (copied first to "<name>.edited-YYYYMMDD-HHMMSS"); a name that
    // leads to a copy kept aside (which is then neither read nor replaced).
    // A missing file logs nothing.
    bool Load(TiXmlDocument* document);

    // Saves text unless saves are held back; the first save held back after
    // a Load logs once, and so does the first save written in place without
    // a journal. A failed save is logged with the system's reason, and a
    // journal that a save found and moved aside with its new name.
    void Save(const std::string& text);

  private:
    // False, with saves held back, when a journal could not be applied.
    bool CompleteInterruptedSave(const TargetFile& target);

    FileSystem& system_;
    const std::string path_;
    // Why saves are held back since the last Load; empty while they go ahead.
    std::string heldBack_;
    bool heldBackLogged_ = false;
    bool unjournaledLogged_ = false;
};

}  // namespace brackenfold

#endif
