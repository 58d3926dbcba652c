// The configuration file on disk: loading it as payloads are parsed, replacing it
// atomically, and keeping a file that does not load aside for the operator.
// Stateless; callers serialise access to one path (the module holds
// InstanceLock).
#ifndef BRACKENFOLD_CONFIG_CONFIGURATION_FILE_H
#define BRACKENFOLD_CONFIG_CONFIGURATION_FILE_H

#include <string>

class TiXmlDocument;

namespace brackenfold {

enum class FileLoadOutcome {
    Loaded,      // *document holds the parsed file
    Missing,     // no file by that name; nothing to report
    Unloadable,  // the file exists but cannot be read, is refused or does not parse
};

// Loads path into *document as TiXmlDocument::LoadFile does, through
// ParseFileBytes. On Unloadable, *fault describes why, with the
// parser's row and column where it gives them.
FileLoadOutcome LoadDocumentFile(const char* path, TiXmlDocument* document, std::string* fault);

// Writes text into a new file in the directory of path, flushes and fsyncs it, renames it over path
// and fsyncs the directory: a crash leaves the old or the new file, never a torn one. The file
// keeps the mode of the file it replaces (0644 when new). Returns false and sets *error to the
// system's error text when any step fails; the old file is then untouched and no temporary file is
// left.
bool SaveTextAtomically(const std::string& text, const char* path, std::string* error);

// Removes the temporary files "<path>.tmp-XXXXXX" that a save cut short by a
// crash or a power loss left next to path. Errors are passed over.
void RemoveLeftoverTemporaryFiles(const char* path);

// Renames path to "<path>.unloadable-YYYYMMDD-HHMMSS" (local time), adding
// "-N" when that name is taken, so an older kept copy is never replaced.
// Returns the new name, or an empty string with *error set on failure.
std::string KeepUnloadableFile(const char* path, std::string* error);

}  // namespace brackenfold

#endif
