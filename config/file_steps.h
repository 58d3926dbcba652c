// The small steps that the configuration file's code shares: path parts,
// whole writes, directory syncs, the descriptions of file types, and the
// module's temporary files. Stateless; every system call goes through the
// FileSystem given.
#ifndef BRACKENFOLD_CONFIG_FILE_STEPS_H
#define BRACKENFOLD_CONFIG_FILE_STEPS_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "config/file_system.h"

namespace brackenfold {

// "." for a bare name, "/" for a name in the root.
std::string DirectoryOf(const std::string& path);
std::string BaseNameOf(const std::string& path);

// "a FIFO", "a directory"...: what a file that is not regular is.
const char* KindOf(mode_t mode);

// Writes size bytes at the descriptor's offset: short writes are continued,
// EINTR retried. *written, when given, counts what reached the file, also on
// failure. False with errno set.
bool WriteAll(FileSystem& system, int fd, const char* data, size_t size, size_t* written = nullptr);

// Appends the rest of the descriptor's file to *bytes, up to limit bytes in
// all; EINTR is retried. *tooLong tells a file that holds more, of which
// nothing beyond the chunk that crossed the limit is read and *bytes is
// emptied. False with errno set when a read fails.
bool ReadAtMost(FileSystem& system, int fd, size_t limit, std::string* bytes, bool* tooLong);

// fsyncs the directory (a descriptor of it, of any kind) so that a new
// name, a rename or an unlink in it is durable. A directory that cannot be
// opened for reading cannot be synced and is passed over; a file system that
// cannot sync directories says EINVAL, which counts as done. False with
// *error set otherwise.
bool SyncDirectory(FileSystem& system, int directory, int* error);

// The marker of the module's temporary files: "<target>.tmp-<pid>-XXXXXX".
constexpr const char* TemporaryMarker = ".tmp-";

// True when name, from start on, is "<pid>-XXXXXX" as CreateTemporaryFile
// makes it: a decimal pid without a leading zero, a dash, six characters of
// its alphabet; *pid is then the pid.
bool ParseTemporarySuffix(const std::string& name, size_t start, long* pid);

// Renames from to to in directory unless to exists (EEXIST then): with
// RENAME_NOREPLACE, or where the file system cannot do that, by a link and
// an unlink (a failed unlink takes the new name back). False with errno set.
bool RenameWithoutReplacing(FileSystem& system, int directory, const std::string& from,
                            const std::string& to);

// The name of a kept copy: "<name><marker>YYYYMMDD-HHMMSS" in the local time
// of system.Now(), and from the second attempt on "-N" after it.
constexpr int KeptNameAttempts = 1000;
std::string KeptCopyName(FileSystem& system, const std::string& name, const char* marker,
                         int attempt);

// Renames name in directory to the first free KeptCopyName of base: an
// older kept copy is never replaced. Returns the new name, or "" with *error
// set.
std::string KeepAside(FileSystem& system, int directory, const std::string& name,
                      const std::string& base, const char* marker, std::string* error);

// Creates "<name>.tmp-<pid>-XXXXXX" in directory with O_EXCL and O_NOFOLLOW,
// so that nothing planted under the name can redirect the write, and holds a
// write lock of its open file description (FileSystem::LockFile) on it for as
// long as the descriptor stays open: Open removes a leftover only when it can
// take that lock, in whatever pid namespace it runs. The pid in the name is
// for people. The kernel applies the umask to mode. Returns the descriptor
// (and in *temporary its name in directory), or -1 with errno set.
int CreateTemporaryFile(FileSystem& system, int directory, const std::string& name, mode_t mode,
                        std::string* temporary);

}  // namespace brackenfold

#endif
