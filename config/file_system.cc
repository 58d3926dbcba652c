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

int FileSystem::OpenAt(int directory, const char* name, int flags, mode_t mode) {
    return openat(directory, name, flags, mode);
}

// Linux releases the descriptor even when close reports EINTR, so a second close could hit a
// descriptor that another thread has just opened.
int FileSystem::Close(int fd) { return close(fd); }

ssize_t FileSystem::Read(int fd, void* buffer, size_t size) { return read(fd, buffer, size); }

ssize_t FileSystem::Write(int fd, const void* data, size_t size) { return write(fd, data, size); }

off_t FileSystem::Lseek(int fd, off_t offset, int whence) { return lseek(fd, offset, whence); }

int FileSystem::Fsync(int fd) { return fsync(fd); }

int FileSystem::Ftruncate(int fd, off_t length) { return ftruncate(fd, length); }

int FileSystem::Fstat(int fd, struct stat* status) { return fstat(fd, status); }

int FileSystem::StatAt(int directory, const char* name, struct stat* status, int flags) {
    return fstatat(directory, name, status, flags);
}

ssize_t FileSystem::ReadLinkAt(int directory, const char* name, char* buffer, size_t size) {
    return readlinkat(directory, name, buffer, size);
}

int FileSystem::Fchown(int fd, uid_t owner, gid_t group) { return fchown(fd, owner, group); }

int FileSystem::Fchmod(int fd, mode_t mode) { return fchmod(fd, mode); }

int FileSystem::RenameAt(int fromDirectory, const char* from, int toDirectory, const char* to) {
    return renameat(fromDirectory, from, toDirectory, to);
}

int FileSystem::RenameNoReplaceAt(int fromDirectory, const char* from, int toDirectory,
                                  const char* to) {
    // The system call itself: the C library has the wrapper only from glibc
    // 2.28 on. ENOSYS on kernels before 3.15.
    return static_cast<int>(
        syscall(SYS_renameat2, fromDirectory, from, toDirectory, to, RENAME_NOREPLACE));
}

int FileSystem::LinkAt(int fromDirectory, const char* from, int toDirectory, const char* to) {
    return linkat(fromDirectory, from, toDirectory, to, 0);
}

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

int FileSystem::UnlinkAt(int directory, const char* name) { return unlinkat(directory, name, 0); }

bool FileSystem::ListDirectory(int directory, std::vector<std::string>* names) {
    // A descriptor of its own, since closedir closes it; "." of an O_PATH
    // descriptor opens the directory itself for reading.
    const int fd = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* listing = fdopendir(fd);
    if (listing == nullptr) {
        close(fd);
        return false;
    }
    while (const dirent* entry = readdir(listing)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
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
