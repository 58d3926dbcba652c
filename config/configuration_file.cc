#include "config/configuration_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <tinyxml.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <utility>

#include "support/calendar_time.h"
#include "support/counted_string.h"

namespace brackenfold {

namespace {

// As the kernel's limit for one path lookup.
constexpr int MaxLinksFollowed = 40;
constexpr const char* TemporaryMarker = ".tmp-";
constexpr size_t TemporarySuffixLength = 6;
constexpr const char* SuffixCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int NameAttempts = 1000;

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path up to and including its last slash: where a relative link
// target of the link at path is looked up.
std::string LinkDirectoryPrefix(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

// Writes the whole text at the descriptor's offset: short writes are
// continued, EINTR retried.
bool WriteAll(FileSystem& system, int fd, const std::string& text) {
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = system.Write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

// "YYYYMMDD-HHMMSS" in local time, with 64-bit seconds wherever the C
// library can convert them.
std::string Stamp(int64_t when) {
    const CalendarTime local =
        CalendarTimeFromUnixSeconds(when) + int64_t{LocalUtcOffsetMinutesAt(when)} * 60000;
    return FormatCalendarTime(local, "%Y%m%d-%H%M%S").Characters();
}

std::string CandidateName(const std::string& base, int attempt) {
    return attempt == 0 ? base : base + "-" + std::to_string(attempt);
}

// Creates "<target>.tmp-<pid>-XXXXXX" with O_EXCL, so that nothing planted
// under the name can redirect the write; the kernel applies the umask to
// mode. Returns the descriptor (and *name), or -1 with errno set.
int CreateTemporaryFile(FileSystem& system, const std::string& target, mode_t mode,
                        std::string* name) {
    const std::string prefix = target + TemporaryMarker + std::to_string(system.ProcessId()) + "-";
    std::minstd_rand random(static_cast<uint32_t>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^ system.ProcessId()));
    const size_t characters = strlen(SuffixCharacters);
    for (int attempt = 0; attempt < NameAttempts; ++attempt) {
        std::string candidate = prefix;
        for (size_t i = 0; i < TemporarySuffixLength; ++i) {
            candidate += SuffixCharacters[random() % characters];
        }
        const int fd = system.Open(
            candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
        if (fd >= 0) {
            *name = candidate;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

// fsyncs the directory so that a rename or a new name in it is durable. A
// directory that cannot be opened for reading cannot be synced and is passed
// over; a file system that cannot sync directories says EINVAL.
bool SyncDirectory(FileSystem& system, const std::string& directory, int* error) {
    const int fd = system.Open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return true;
    const bool ok = system.Fsync(fd) == 0 || errno == EINVAL;
    *error = errno;
    system.Close(fd);
    return ok;
}

// Writes text over the existing regular file target (same inode, so its
// owner, group, links and ACLs stay), then truncates it to the text's length
// and fsyncs it. Writing before truncating means that a full disk can cut a
// longer text short but never empties the file.
bool WriteInPlace(FileSystem& system, const std::string& target, const std::string& text,
                  const struct stat& old, std::string* error) {
    const int fd =
        system.Open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0) {
        *error = ErrorText(errno);
        return false;
    }
    struct stat now;
    bool ok = system.Fstat(fd, &now) == 0;
    int failure = errno;
    if (ok && (!S_ISREG(now.st_mode) || now.st_dev != old.st_dev || now.st_ino != old.st_ino)) {
        *error = "the file changed while it was saved";
        system.Close(fd);
        return false;
    }
    // Never setuid, setgid or sticky; where the process may not change the
    // mode, the kernel clears those bits on the write itself.
    if (ok && (now.st_mode & 07000) != 0) system.Fchmod(fd, now.st_mode & 0777);
    if (ok) {
        ok = WriteAll(system, fd, text) &&
             system.Ftruncate(fd, static_cast<off_t>(text.size())) == 0 && system.Fsync(fd) == 0;
        failure = errno;
    }
    if (system.Close(fd) != 0 && ok) {
        ok = false;
        failure = errno;
    }
    if (!ok) *error = ErrorText(failure != 0 ? failure : EIO) + " (written in place)";
    return ok;
}

}  // namespace

FileReading ReadRegularFile(FileSystem& system, const std::string& path, TiXmlDocument* document) {
    FileReading reading;
    const int fd =
        system.Open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
        const int failure = errno;
        if (failure == ENOENT) {
            reading.Result = FileReading::Missing;
            return reading;
        }
        // A socket cannot be opened at all: say what it is rather than ENXIO.
        struct stat status;
        if (system.Lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
            reading.Result = FileReading::NotRegular;
            reading.Fault = KindOf(status.st_mode);
            return reading;
        }
        reading.Result = FileReading::Unreadable;
        reading.Fault = ErrorText(failure);
        return reading;
    }
    if (system.Fstat(fd, &reading.Status) != 0) {
        reading.Result = FileReading::Unreadable;
        reading.Fault = ErrorText(errno);
        system.Close(fd);
        return reading;
    }
    if (!S_ISREG(reading.Status.st_mode)) {
        reading.Result = FileReading::NotRegular;
        reading.Fault = KindOf(reading.Status.st_mode);
        system.Close(fd);
        return reading;
    }
    // One allocation of the size found, with room for the parse's padding.
    // A file longer than the parser takes is refused unread, and one that
    // grows past that while it is read at the first chunk beyond.
    bool tooLong = reading.Status.st_size > static_cast<off_t>(MaxDocumentBytes);
    if (!tooLong) reading.Bytes.reserve(static_cast<size_t>(reading.Status.st_size) + ParsePadding);
    char chunk[8192];
    while (!tooLong) {
        const ssize_t got = system.Read(fd, chunk, sizeof chunk);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            reading.Result = FileReading::Unreadable;
            reading.Fault = ErrorText(errno);
            reading.Bytes.clear();
            system.Close(fd);
            return reading;
        }
        tooLong = reading.Bytes.size() + static_cast<size_t>(got) > MaxDocumentBytes;
        if (!tooLong) reading.Bytes.append(chunk, static_cast<size_t>(got));
    }
    system.Close(fd);
    if (tooLong) {
        reading.Bytes = std::string();
        RefuseLongDocument(document, &reading.Fault);
        reading.Result = FileReading::Unparsable;
        return reading;
    }
    if (!ParseFileBytes(&reading.Bytes, document, &reading.Fault, &reading.Tail)) {
        reading.Result = FileReading::Unparsable;
        return reading;
    }
    reading.Result = FileReading::Loaded;
    return reading;
}

FileLoadOutcome LoadDocumentFile(const char* path, TiXmlDocument* document, std::string* fault,
                                 std::string* bytes) {
    FileSystem& system = SystemFileSystem();
    std::string target;
    int error = 0;
    if (!ResolveFinalTarget(system, path, &target, &error)) {
        *fault = ErrorText(error);
        return FileLoadOutcome::Unreadable;
    }
    FileReading reading = ReadRegularFile(system, target, document);
    if (bytes != nullptr) *bytes = std::move(reading.Bytes);
    switch (reading.Result) {
        case FileReading::Loaded:
            return FileLoadOutcome::Loaded;
        case FileReading::Missing:
            return FileLoadOutcome::Missing;
        case FileReading::NotRegular:
            *fault = "it is " + reading.Fault + ", not a regular file";
            return FileLoadOutcome::Unreadable;
        case FileReading::Unreadable:
            *fault = reading.Fault;
            return FileLoadOutcome::Unreadable;
        case FileReading::Unparsable:
            break;
    }
    *fault = reading.Fault;
    return FileLoadOutcome::Unloadable;
}

bool ResolveFinalTarget(FileSystem& system, const std::string& path, std::string* target,
                        int* error) {
    std::string current = path;
    for (int links = 0;; ++links) {
        struct stat status;
        if (system.Lstat(current.c_str(), &status) != 0) {
            if (errno != ENOENT) {
                *error = errno;
                return false;
            }
            break;
        }
        if (!S_ISLNK(status.st_mode)) break;
        if (links == MaxLinksFollowed) {
            *error = ELOOP;
            return false;
        }
        // st_size is the link's length, but a link may change in between:
        // grow the buffer until the text fits.
        std::string link(status.st_size > 0 ? static_cast<size_t>(status.st_size) + 1 : 256, '\0');
        ssize_t length;
        while ((length = system.ReadLink(current.c_str(), &link[0], link.size())) >= 0 &&
               static_cast<size_t>(length) == link.size()) {
            link.resize(link.size() * 2);
        }
        if (length < 0) {
            *error = errno;
            return false;
        }
        link.resize(static_cast<size_t>(length));
        current = link[0] == '/' ? link : LinkDirectoryPrefix(current) + link;
    }
    *target = current;
    return true;
}

bool SaveFileText(FileSystem& system, const std::string& text, const std::string& path,
                  std::string* error) {
    std::string target;
    int failure = 0;
    if (!ResolveFinalTarget(system, path, &target, &failure)) {
        *error = ErrorText(failure);
        return false;
    }
    struct stat old;
    bool exists = system.Lstat(target.c_str(), &old) == 0;
    if (!exists && errno != ENOENT) {
        *error = ErrorText(errno);
        return false;
    }
    const bool regular = exists && S_ISREG(old.st_mode);
    if (exists && !regular && !S_ISDIR(old.st_mode)) {
        *error = std::string("it is ") + KindOf(old.st_mode) + ", not replaced";
        return false;
    }
    // A rename would leave the other names of the file with the old text.
    if (regular && old.st_nlink > 1) return WriteInPlace(system, target, text, old, error);

    // Until its owner and mode are the old file's, the new file is for this
    // user's eyes only; it holds nothing before then.
    std::string temporary;
    const int fd = CreateTemporaryFile(system, target, regular ? 0600 : 0666, &temporary);
    if (fd < 0) {
        if (regular && (errno == EACCES || errno == EPERM)) {
            return WriteInPlace(system, target, text, old, error);
        }
        *error = ErrorText(errno);
        return false;
    }
    bool ok = true;
    failure = 0;
    if (regular) {
        struct stat mine;
        ok = system.Fstat(fd, &mine) == 0;
        failure = errno;
        if (ok && (mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) &&
            system.Fchown(fd, mine.st_uid != old.st_uid ? old.st_uid : static_cast<uid_t>(-1),
                          mine.st_gid != old.st_gid ? old.st_gid : static_cast<gid_t>(-1)) != 0) {
            if (errno == EPERM) {
                system.Close(fd);
                system.Unlink(temporary.c_str());
                return WriteInPlace(system, target, text, old, error);
            }
            ok = false;
            failure = errno;
        }
        if (ok && system.Fchmod(fd, old.st_mode & 0777) != 0) {
            ok = false;
            failure = errno;
        }
    }
    if (ok) {
        ok = WriteAll(system, fd, text) && system.Fsync(fd) == 0;
        failure = errno;
    }
    if (system.Close(fd) != 0 && ok) {
        ok = false;
        failure = errno;
    }
    if (ok && system.Rename(temporary.c_str(), target.c_str()) != 0) {
        ok = false;
        failure = errno;
    }
    if (!ok) {
        system.Unlink(temporary.c_str());
        *error = ErrorText(failure != 0 ? failure : EIO);
        return false;
    }
    if (!SyncDirectory(system, DirectoryOf(target), &failure)) {
        *error = "syncing the directory: " + ErrorText(failure);
        return false;
    }
    return true;
}

void RemoveLeftoverTemporaryFiles(FileSystem& system, const std::string& target) {
    const std::string directory = DirectoryOf(target);
    const std::string prefix = BaseNameOf(target) + TemporaryMarker;
    std::vector<std::string> names;
    if (!system.ListDirectory(directory.c_str(), &names)) return;
    const pid_t self = system.ProcessId();
    for (const std::string& name : names) {
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        // <pid>-XXXXXX: a decimal pid without a leading zero, a dash, six
        // characters of the suffix alphabet.
        const size_t dash = name.find('-', prefix.size());
        if (dash == std::string::npos || dash == prefix.size() || dash - prefix.size() > 9 ||
            name[prefix.size()] == '0' || name.size() != dash + 1 + TemporarySuffixLength) {
            continue;
        }
        bool ours = true;
        long pid = 0;
        for (size_t i = prefix.size(); i < dash; ++i) {
            if (name[i] < '0' || name[i] > '9') ours = false;
            pid = pid * 10 + (name[i] - '0');
        }
        for (size_t i = dash + 1; i < name.size(); ++i) {
            if (strchr(SuffixCharacters, name[i]) == nullptr || name[i] == '\0') ours = false;
        }
        if (!ours) continue;
        if (static_cast<pid_t>(pid) != self && !system.ProcessIsGone(static_cast<pid_t>(pid))) {
            continue;
        }
        system.Unlink((directory + "/" + name).c_str());
    }
}

std::string KeepUnloadableFile(FileSystem& system, const std::string& target, std::string* error) {
    const std::string base = target + ".unloadable-" + Stamp(system.Now());
    bool noReplace = true;
    for (int attempt = 0; attempt < NameAttempts; ++attempt) {
        const std::string name = CandidateName(base, attempt);
        if (noReplace) {
            if (system.RenameNoReplace(target.c_str(), name.c_str()) == 0) return name;
            if (errno == EEXIST) continue;
            if (errno != EINVAL && errno != ENOSYS) break;
            noReplace = false;
        }
        // Without RENAME_NOREPLACE: link refuses an existing name too.
        if (system.Link(target.c_str(), name.c_str()) == 0) {
            if (system.Unlink(target.c_str()) == 0) return name;
            // Two names of one file: a later in-place save would change the
            // kept copy as well. Take the new name back.
            const int failure = errno;
            system.Unlink(name.c_str());
            errno = failure;
            break;
        }
        if (errno != EEXIST) break;
    }
    *error = ErrorText(errno);
    return std::string();
}

std::string KeepEditedCopy(FileSystem& system, const std::string& target, const std::string& bytes,
                           const struct stat& original, std::string* error) {
    const std::string base = target + ".edited-" + Stamp(system.Now());
    for (int attempt = 0; attempt < NameAttempts; ++attempt) {
        const std::string name = CandidateName(base, attempt);
        const int fd = system.Open(
            name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            break;
        }
        // The copy's owner is the operator's where the process may say so;
        // otherwise it stays this user's, and the mode bits apply to that.
        system.Fchown(fd, original.st_uid, original.st_gid);
        bool ok = system.Fchmod(fd, original.st_mode & 0777) == 0 && WriteAll(system, fd, bytes) &&
                  system.Fsync(fd) == 0;
        int failure = errno;
        if (system.Close(fd) != 0 && ok) {
            ok = false;
            failure = errno;
        }
        if (ok && !SyncDirectory(system, DirectoryOf(target), &failure)) ok = false;
        if (ok) return name;
        system.Unlink(name.c_str());
        *error = ErrorText(failure != 0 ? failure : EIO);
        return std::string();
    }
    *error = ErrorText(errno);
    return std::string();
}

}  // namespace brackenfold
