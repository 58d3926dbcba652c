#include "config/configuration_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <tinyxml.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "config/file_steps.h"
#include "support/calendar_time.h"
#include "support/counted_string.h"

namespace brackenfold {

namespace {

constexpr const char* EditedMarker = ".edited-";
constexpr int NameAttempts = 1000;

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

// Whether the regular file at path holds exactly bytes. Opened without
// following a link or blocking on a FIFO.
bool HoldsBytes(FileSystem& system, const std::string& path, const std::string& bytes) {
    const int fd =
        system.Open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    struct stat status;
    bool same = system.Fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                static_cast<uint64_t>(status.st_size) == bytes.size();
    char chunk[8192];
    size_t at = 0;
    while (same) {
        const ssize_t got = system.Read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            same = got == 0 && at == bytes.size();
            break;
        }
        same = at + static_cast<size_t>(got) <= bytes.size() &&
               bytes.compare(at, static_cast<size_t>(got), chunk, static_cast<size_t>(got)) == 0;
        at += static_cast<size_t>(got);
    }
    system.Close(fd);
    return same;
}

// The newest "<target>.edited-..." copy, by its modification time (names
// taken in the same second break the tie by their number), or "".
std::string NewestEditedCopy(FileSystem& system, const std::string& target) {
    const std::string directory = DirectoryOf(target);
    const std::string prefix = BaseNameOf(target) + EditedMarker;
    std::vector<std::string> names;
    if (!system.ListDirectory(directory.c_str(), &names)) return std::string();
    std::string newest;
    struct timespec newestTime = {0, 0};
    long newestNumber = -1;
    for (const std::string& name : names) {
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string path = directory == "." ? name : directory + "/" + name;
        struct stat status;
        if (system.Lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        // "-N" after the 15 characters of the stamp.
        const size_t stampEnd = prefix.size() + 15;
        const long number =
            name.size() > stampEnd + 1 ? strtol(name.c_str() + stampEnd + 1, nullptr, 10) : 0;
        const struct timespec& time = status.st_mtim;
        if (newest.empty() || time.tv_sec > newestTime.tv_sec ||
            (time.tv_sec == newestTime.tv_sec &&
             (time.tv_nsec > newestTime.tv_nsec ||
              (time.tv_nsec == newestTime.tv_nsec && number > newestNumber)))) {
            newest = path;
            newestTime = time;
            newestNumber = number;
        }
    }
    return newest;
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
    if (!tooLong) {
        reading.Bytes.reserve(static_cast<size_t>(reading.Status.st_size) + ParsePadding);
        if (!ReadAtMost(system, fd, MaxDocumentBytes, &reading.Bytes, &tooLong)) {
            reading.Result = FileReading::Unreadable;
            reading.Fault = ErrorText(errno);
            reading.Bytes.clear();
            system.Close(fd);
            return reading;
        }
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
    std::string target, refusal;
    int error = 0;
    if (!ResolveFinalTarget(system, path, &target, &error, &refusal)) {
        *fault = refusal.empty() ? ErrorText(error) : refusal;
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

bool SaveFileText(FileSystem& system, const std::string& text, const std::string& path,
                  std::string* error, SaveMethod* method) {
    SaveMethod ignored;
    if (method == nullptr) method = &ignored;
    *method = SaveMethod::Renamed;
    std::string target, refusal;
    int failure = 0;
    if (!ResolveFinalTarget(system, path, &target, &failure, &refusal)) {
        *error = refusal.empty() ? ErrorText(failure) : refusal;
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
    if (regular && old.st_nlink > 1) {
        return SaveInPlace(system, target, text, old, true, method, error);
    }

    // Until its owner and mode are the old file's, the new file is for this
    // user's eyes only; it holds nothing before then.
    std::string temporary;
    const int fd = CreateTemporaryFile(system, target, regular ? 0600 : 0666, &temporary);
    if (fd < 0) {
        // A directory that refuses new files refuses a journal too.
        if (regular && (errno == EACCES || errno == EPERM)) {
            return SaveInPlace(system, target, text, old, false, method, error);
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
                system.Unlink(temporary.c_str());
                system.Close(fd);
                return SaveInPlace(system, target, text, old, true, method, error);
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
        ok = WriteAll(system, fd, text.data(), text.size()) && system.Fsync(fd) == 0;
        failure = errno;
    }
    // The lock of the temporary file lasts until it is renamed or removed.
    if (ok && system.Rename(temporary.c_str(), target.c_str()) != 0) {
        ok = false;
        failure = errno;
    }
    if (!ok) system.Unlink(temporary.c_str());
    // Errors of close after a successful fsync lose nothing.
    system.Close(fd);
    if (!ok) {
        *error = ErrorText(failure != 0 ? failure : EIO);
        return false;
    }
    if (!SyncDirectory(system, DirectoryOf(target), &failure)) {
        *error = "syncing the directory: " + ErrorText(failure);
        return false;
    }
    return true;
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
    // The same edits found again at a later Open need no second copy.
    const std::string newest = NewestEditedCopy(system, target);
    if (!newest.empty() && HoldsBytes(system, newest, bytes)) return newest;
    const std::string base = target + EditedMarker + Stamp(system.Now());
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
        bool ok = system.Fchmod(fd, original.st_mode & 0777) == 0 &&
                  WriteAll(system, fd, bytes.data(), bytes.size()) && system.Fsync(fd) == 0;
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
