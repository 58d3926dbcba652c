/*
 * Passes each virtual call on to the system or C library, leaving errno for the caller to read.
 * Nothing is retried here: EINTR, short reads and short writes reach the callers, whose loops deal
 * with them. Locking, listing and the process check add a little work of their own, and one shared
 * instance serves the whole program.
 */
#include "config/file_system.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "support/calendar_time.h"

namespace brackenfold {

int FileSystem::Open(const char* path, int flags, mode_t mode) { return open(path, flags, mode); }

// Linux releases the descriptor even when close reports EINTR, so a second close could hit a
// descriptor that another thread has just opened.
int FileSystem::Close(int fd) { return close(fd); }

ssize_t FileSystem::Read(int fd, void* buffer, size_t size) { return read(fd, buffer, size); }

ssize_t FileSystem::Write(int fd, const void* data, size_t size) { return write(fd, data, size); }

off_t FileSystem::Lseek(int fd, off_t offset, int whence) { return lseek(fd, offset, whence); }

int FileSystem::Fsync(int fd) { return fsync(fd); }

int FileSystem::Ftruncate(int fd, off_t length) { return ftruncate(fd, length); }

int FileSystem::Fstat(int fd, struct stat* status) { return fstat(fd, status); }

int FileSystem::Lstat(const char* path, struct stat* status) { return lstat(path, status); }

int FileSystem::Stat(const char* path, struct stat* status) { return stat(path, status); }

// readlink adds no NUL and cuts a long target silently. A result equal to size may therefore be
// incomplete, and the caller must try again with a larger buffer.
ssize_t FileSystem::ReadLink(const char* path, char* buffer, size_t size) {
    return readlink(path, buffer, size);
}

int FileSystem::Fchown(int fd, uid_t owner, gid_t group) { return fchown(fd, owner, group); }

int FileSystem::Fchmod(int fd, mode_t mode) { return fchmod(fd, mode); }

int FileSystem::Rename(const char* from, const char* to) { return rename(from, to); }

int FileSystem::RenameNoReplace(const char* from, const char* to) {
    // The system call itself: the C library has the wrapper only from glibc
    // 2.28 on. ENOSYS on kernels before 3.15.
    return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
}

// Unlike rename, link never replaces an existing name: it fails with EEXIST.
int FileSystem::Link(const char* from, const char* to) { return link(from, to); }

// Does not wait: a conflicting lock fails at once. F_WRLCK needs a descriptor open for writing,
// else EBADF.
int FileSystem::LockFile(int fd, short type) {
    struct flock lock;
    // Stack garbage left in l_pid would give EINVAL, which RecoverJournal takes as a kernel
    // without these locks and goes on unlocked.
    memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file
    // l_pid must be 0 for an open-file-description lock.
    return fcntl(fd, F_OFD_SETLK, &lock);
}

int FileSystem::Unlink(const char* path) { return unlink(path); }

bool FileSystem::ListDirectory(const char* directory, std::vector<std::string>* names) {
    DIR* listing = opendir(directory);
    if (listing == nullptr) return false;
    while (const dirent* entry = readdir(listing)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        // Copied into a string, since the next readdir may overwrite the entry. Names are appended
        // in directory order, unsorted, after whatever *names held.
        names->push_back(entry->d_name);
    }
    closedir(listing);
    return true;
}

// Signal 0 delivers nothing and only checks the id. EPERM means that the process exists under
// another user, so only ESRCH counts as gone. A process outside the caller's pid namespace looks
// gone too.
bool FileSystem::ProcessIsGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

pid_t FileSystem::ProcessId() { return getpid(); }

uid_t FileSystem::EffectiveUserId() { return geteuid(); }

int64_t FileSystem::Now() { return ReadSystemClock().Seconds; }

FileSystem& SystemFileSystem() {
    // Built on the first call; the language makes that initialisation thread-safe.
    static FileSystem system;
    return system;
}

std::string ErrorText(int error) {
    char buffer[256];
    // The GNU strerror_r returns the text, not always in buffer.
    return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace brackenfold
