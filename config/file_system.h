// Every system call that the configuration file's code makes, behind one
// interface: the real calls live in file_system.cc alone (where the entry
// points of an older C library can be swapped in), and tests derive from it
// to record the calls or to fail one of them.
#ifndef BRACKENFOLD_CONFIG_FILE_SYSTEM_H
#define BRACKENFOLD_CONFIG_FILE_SYSTEM_H

#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <string>
#include <vector>

namespace brackenfold {

// Each call returns what the system call of the same name returns and leaves
// errno set on failure. Names are taken relative to a directory descriptor
// (AT_FDCWD for the working directory), as the *at system calls take them,
// so that the code can hold the directory that it judged and never look a
// name up again through a path that may have changed. The object holds no
// state; SystemFileSystem() may be used on any thread.
class FileSystem {
  public:
    virtual ~FileSystem() = default;

    virtual int OpenAt(int directory, const char* name, int flags, mode_t mode);
    virtual int Close(int fd);
    virtual ssize_t Read(int fd, void* buffer, size_t size);
    virtual ssize_t Write(int fd, const void* data, size_t size);
    virtual off_t Lseek(int fd, off_t offset, int whence);
    virtual int Fsync(int fd);
    virtual int Ftruncate(int fd, off_t length);
    virtual int Fstat(int fd, struct stat* status);
    // fstatat; flags AT_SYMLINK_NOFOLLOW and AT_EMPTY_PATH as the kernel takes them.
    virtual int StatAt(int directory, const char* name, struct stat* status, int flags);
    // readlinkat; an empty name reads the link that an O_PATH descriptor holds.
    virtual ssize_t ReadLinkAt(int directory, const char* name, char* buffer, size_t size);
    virtual int Fchown(int fd, uid_t owner, gid_t group);
    virtual int Fchmod(int fd, mode_t mode);
    virtual int RenameAt(int fromDirectory, const char* from, int toDirectory, const char* to);
    // renameat that fails with EEXIST instead of replacing to; EINVAL or
    // ENOSYS where the file system or the kernel cannot do that.
    virtual int RenameNoReplaceAt(int fromDirectory, const char* from, int toDirectory,
                                  const char* to);
    virtual int LinkAt(int fromDirectory, const char* from, int toDirectory, const char* to);
    // fcntl(fd, F_OFD_SETLK, lock) over the whole file: a lock of the open
    // file description, so it works across processes and pid namespaces and
    // ends when the last descriptor of that description is closed. type is
    // F_RDLCK or F_WRLCK. EAGAIN or EACCES when another description holds a
    // conflicting lock; EINVAL where the kernel has no such locks (before
    // 3.15).
    virtual int LockFile(int fd, short type);
    virtual int UnlinkAt(int directory, const char* name);
    // The names in directory (a descriptor of it, of any kind), "." and ".."
    // left out; false with errno set when it cannot be listed.
    virtual bool ListDirectory(int directory, std::vector<std::string>* names);
    // True when no process has the id (kill(pid, 0) fails with ESRCH).
    virtual bool ProcessIsGone(pid_t pid);
    virtual pid_t ProcessId();
    virtual uid_t EffectiveUserId();
    // The clock that stamps the names of kept copies: seconds since
    // 1970-01-01 00:00:00 UTC, 64 bits wide on every build.
    virtual int64_t Now();

    // The same calls for a path (relative to the working directory).
    int Open(const char* path, int flags, mode_t mode) {
        return OpenAt(AT_FDCWD, path, flags, mode);
    }
    int Lstat(const char* path, struct stat* status) {
        return StatAt(AT_FDCWD, path, status, AT_SYMLINK_NOFOLLOW);
    }
    int Unlink(const char* path) { return UnlinkAt(AT_FDCWD, path); }
};

// The real calls.
FileSystem& SystemFileSystem();

// The system's text for an errno value.
std::string ErrorText(int error);

}  // namespace brackenfold

#endif
