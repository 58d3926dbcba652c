// The configuration file on disk: reading it without blocking, saving it to
// the final target of a symbolic link (followed only as ResolveFinalTarget
// allows) with its owner, group, mode and hard links kept, and keeping an
// operator's file aside or copied before it is replaced. Stateless; every
// system call goes through the FileSystem given.
// Callers serialise access to one path (the module holds InstanceLock).
#ifndef BRACKENFOLD_CONFIG_CONFIGURATION_FILE_H
#define BRACKENFOLD_CONFIG_CONFIGURATION_FILE_H

#include <sys/stat.h>

#include <string>

#include "config/file_system.h"
#include "config/final_target.h"
#include "config/in_place_save.h"
#include "config/xml_parsing.h"

class TiXmlDocument;

namespace brackenfold {

// What reading a file found.
struct FileReading {
    enum Outcome {
        Loaded,      // read whole and parsed into the document
        Missing,     // no file by that name (also a dangling link)
        NotRegular,  // a directory, FIFO, socket or device: neither read nor touched
        Unreadable,  // could not be opened or read (EACCES, EMFILE, EIO, ELOOP...)
        Unparsable,  // does not parse or crosses a limit of the parser (read whole unless
                     // longer than the parser takes)
    };
    Outcome Result = Missing;
    // NotRegular: what it is ("a FIFO"); Unreadable: the system's error text;
    // Unparsable: the parser's description with its row and column (none for
    // a file refused for its length).
    std::string Fault;
    // Loaded, Unparsable: the file as read; empty when it was refused
    // unread, as longer than the parser takes.
    std::string Bytes;
    struct stat Status = {};  // Loaded, Unparsable: the file read
    UnreadTail Tail;          // Loaded: what the parser left unread
};

// Reads target (opened with O_NONBLOCK, O_NOCTTY and O_NOFOLLOW, so that it
// can name neither a link nor a FIFO that would block) only when fstat finds
// a regular file, and parses it into *document as TiXmlDocument::LoadFile
// would, through ParseFileBytes and the parser's limits. A file larger than
// MaxDocumentBytes, by its size or by growing while it is read, is
// Unparsable with the parser's refusal and is not read whole.
FileReading ReadRegularFile(FileSystem& system, const TargetFile& target, TiXmlDocument* document);

// The three outcomes that the operator's check and the fuzz targets need,
// for a path that may be a link.
enum class FileLoadOutcome {
    Loaded,      // *document holds the parsed file
    Missing,     // no file by that name; nothing to report
    Unreadable,  // not a regular file, or it cannot be opened or read
    Unloadable,  // refused (unread when longer than the parser takes) or does not parse
};
// On Unreadable and Unloadable, *fault says why (with the parser's row and
// column where it gives them). *bytes, unless null, gets the file as read on
// Loaded and Unloadable.
FileLoadOutcome LoadDocumentFile(const char* path, TiXmlDocument* document, std::string* fault,
                                 std::string* bytes = nullptr);

// Saves text as the whole content of path's final target. Normally a new
// file "<target>.tmp-<pid>-XXXXXX" beside it (CreateTemporaryFile: locked
// while it exists) is written, fsynced, given the old file's owner, group
// and permission bits & 0777 (a new file keeps what the kernel gives 0666
// under the umask), renamed over the target, and the directory fsynced: a
// crash leaves the old or the new file, never a torn one. The target is
// written in place instead (SaveInPlace) when it has more than one hard link
// or when the old owner or group cannot be given to the new file (EPERM),
// after a journal that makes that crash-safe too; when the directory refuses
// a new file (EACCES, EPERM) it is written in place without a journal, so
// that a crash leaves it unparsable rather than torn into a mixture. A
// target that is neither a regular file nor missing is not replaced (a
// directory makes the rename fail). *method, when given, says how it was
// saved; *keptJournal, when given, the path that a file found at the
// journal's name was moved aside to (SaveInPlace), else "". A target that is
// one of the module's own copies or files (IsModuleCopyName: a link that
// leads to a kept copy, as /proc/self/fd/N can) is refused. Returns false
// with *error set to a text for the log; no temporary file is then left and
// a renamed save leaves the old file whole.
bool SaveFileText(FileSystem& system, const std::string& text, const std::string& path,
                  std::string* error, SaveMethod* method = nullptr,
                  std::string* keptJournal = nullptr);

// Removes "<target>.tmp-<pid>-XXXXXX" files beside target that a save cut
// short: those whose lock (see CreateTemporaryFile) it can take, whatever
// the pid in the name, so that a save in flight in another pid namespace is
// left alone. Where the kernel has no such locks, those whose process <pid>
// is gone or is this one. Files it cannot open, and anything else by a
// similar name (an operator's ".tmp-backup"), stay. Errors are passed over.
void RemoveLeftoverTemporaryFiles(FileSystem& system, const TargetFile& target);

// Renames target to "<target>.unloadable-YYYYMMDD-HHMMSS" (local time of
// system.Now()), with "-N" added when that name is taken: an older kept copy
// is never replaced. Where the file system cannot rename without replacing,
// the name is linked and the old one unlinked. Returns the new path
// (TargetFile::Beside), or an empty string with *error set.
std::string KeepUnloadableFile(FileSystem& system, const TargetFile& target, std::string* error);

// Writes bytes into a new file "<target>.edited-YYYYMMDD-HHMMSS" (the same
// naming rule, never replacing a file), with the permission bits of
// original & 0777 and, where the process may set them, its owner and group;
// fsyncs it and the directory. When the newest such copy (by modification
// time) already holds exactly bytes, no copy is made and its name is
// returned. The target itself is not touched, so its links, owner and inode
// stay. Returns the copy's path (TargetFile::Beside), or an empty string
// with *error set (no partial copy is left).
std::string KeepEditedCopy(FileSystem& system, const TargetFile& target, const std::string& bytes,
                           const struct stat& original, std::string* error);

}  // namespace brackenfold

#endif
