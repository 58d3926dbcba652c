// The module's temporary files, "<target>.tmp-<pid>-XXXXXX": created and
// locked by a save, removed as leftovers at Open only when nobody holds the
// lock.
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <chrono>
#include <random>

#include "config/configuration_file.h"
#include "config/file_steps.h"

namespace brackenfold {

namespace {

constexpr size_t SuffixLength = 6;
constexpr const char* SuffixCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int NameAttempts = 1000;

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// Anything by a similar name (an operator's "Brackenfold.xml.tmp-backup") is
// not the module's.
bool ParseTemporarySuffix(const std::string& name, size_t start, long* pid) {
    const size_t dash = name.find('-', start);
    if (dash == std::string::npos || dash == start || dash - start > 9 || name[start] == '0' ||
        name.size() != dash + 1 + SuffixLength) {
        return false;
    }
    *pid = 0;
    for (size_t i = start; i < dash; ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
        *pid = *pid * 10 + (name[i] - '0');
    }
    for (size_t i = dash + 1; i < name.size(); ++i) {
        if (name[i] == '\0' || strchr(SuffixCharacters, name[i]) == nullptr) return false;
    }
    return true;
}

int CreateTemporaryFile(FileSystem& system, int directory, const std::string& name, mode_t mode,
                        std::string* temporary) {
    const std::string prefix = name + TemporaryMarker + std::to_string(system.ProcessId()) + "-";
    std::minstd_rand random(static_cast<uint32_t>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^ system.ProcessId()));
    const size_t characters = strlen(SuffixCharacters);
    for (int attempt = 0; attempt < NameAttempts; ++attempt) {
        std::string candidate = prefix;
        for (size_t i = 0; i < SuffixLength; ++i) {
            candidate += SuffixCharacters[random() % characters];
        }
        const int fd =
            system.OpenAt(directory, candidate.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno != EEXIST) return -1;
            continue;
        }
        // Between the creation and the lock, another host's Open may have
        // taken the file for a leftover: it holds the lock while it removes
        // the name, so either the lock fails here or the name is gone
        // afterwards. Without such locks (EINVAL) the name is all there is.
        if (system.LockFile(fd, F_WRLCK) != 0 && errno != EINVAL) {
            system.Close(fd);
            continue;
        }
        struct stat mine, named;
        if (system.Fstat(fd, &mine) != 0 ||
            system.StatAt(directory, candidate.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            !SameFile(mine, named)) {
            system.Close(fd);
            continue;
        }
        *temporary = candidate;
        return fd;
    }
    errno = EEXIST;
    return -1;
}

void RemoveLeftoverTemporaryFiles(FileSystem& system, const TargetFile& target) {
    if (!target.Reachable()) return;
    const int directory = target.Directory();
    const std::string prefix = target.Name() + TemporaryMarker;
    std::vector<std::string> names;
    if (!system.ListDirectory(directory, &names)) return;
    const pid_t self = system.ProcessId();
    for (const std::string& name : names) {
        long pid = 0;
        if (name.compare(0, prefix.size(), prefix) != 0 ||
            !ParseTemporarySuffix(name, prefix.size(), &pid)) {
            continue;
        }
        // A file that this process cannot open is not proven abandoned.
        const int fd = system.OpenAt(directory, name.c_str(),
                                     O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0);
        if (fd < 0) continue;
        struct stat opened, named;
        bool leftover = system.Fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
        if (leftover && system.LockFile(fd, F_RDLCK) != 0) {
            // Held: a save in flight, here or in another pid namespace.
            // Without such locks, only the pid can tell, within one namespace.
            leftover = errno == EINVAL && (static_cast<pid_t>(pid) == self ||
                                           system.ProcessIsGone(static_cast<pid_t>(pid)));
        }
        // The lock is held across the unlink, so that a save that created
        // the name meanwhile cannot take it and then lose it.
        if (leftover && system.StatAt(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            SameFile(opened, named)) {
            system.UnlinkAt(directory, name.c_str());
        }
        system.Close(fd);
    }
}

}  // namespace brackenfold
