/*
 * Loads a document from a regular file and saves text over one, with the file operations going
 * through a FileSystem. Both directions first resolve the path to its final target and then work
 * on a name relative to that target's directory. A load opens the file, checks its type on the
 * descriptor, reads and parses it, and reduces the result to an outcome with a fault text. A save
 * normally fills a temporary file in the same directory and renames it over the target, falling
 * back to SaveInPlace where a rename would lose links or ownership. Copies worth keeping are put
 * beside the target.
 */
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

namespace brackenfold {

namespace {

constexpr const char* EditedMarker = ".edited-";
constexpr const char* UnloadableMarker = ".unloadable-";
// O_NONBLOCK changes nothing for reads of a regular file, so it can be set before the type is
// known; both users of these flags then check the type with Fstat.
constexpr int ReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;

// Whether the regular file name in directory holds exactly bytes. Opened
// without following a link or blocking on a FIFO.
bool HoldsBytes(FileSystem& system, int directory, const std::string& name,
                const std::string& bytes) {
    const int fd = system.OpenAt(directory, name.c_str(), ReadFlags, 0);
    if (fd < 0) return false;
    struct stat status;
    // A file of another length is ruled out here without reading any of it.
    bool same = system.Fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                static_cast<uint64_t>(status.st_size) == bytes.size();
    char chunk[8192];
    size_t at = 0;
    while (same) {
        const ssize_t got = system.Read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // The end of the file counts as a match only when every byte was compared, so a file
            // that shrank after the Fstat differs. For 10,000 bytes the reads give 8192, 1808 and
            // then 0, with at equal to 10,000.
            same = got == 0 && at == bytes.size();
            break;
        }
        // The length test must come first: it rejects a file that grew and keeps at within bytes,
        // beyond which compare would throw.
        same = at + static_cast<size_t>(got) <= bytes.size() &&
               bytes.compare(at, static_cast<size_t>(got), chunk, static_cast<size_t>(got)) == 0;
        at += static_cast<size_t>(got);
    }
    system.Close(fd);
    return same;
}

// The name of the newest "<target>.edited-..." copy, by its modification
// time (names taken in the same second break the tie by their number), or "".
std::string NewestEditedCopy(FileSystem& system, const TargetFile& target) {
    const int directory = target.Directory();
    const std::string prefix = target.Name() + EditedMarker;
    std::vector<std::string> names;
    if (!system.ListDirectory(directory, &names)) return std::string();
    std::string newest;
    struct timespec newestTime = {0, 0};
    long newestNumber = -1;
    for (const std::string& name : names) {
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        struct stat status;
        if (system.StatAt(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode)) {
            continue;
        }
        // "-N" after the 15 characters of the stamp.
        const size_t stampEnd = prefix.size() + 15;
        // For the target "a.xml" the prefix has 13 characters and the stamp ends at 28. A name of
        // 30 characters ending in "-2" is parsed from index 29 and gives 2; one of 28 characters
        // has no suffix and counts as 0.
        const long number =
            name.size() > stampEnd + 1 ? strtol(name.c_str() + stampEnd + 1, nullptr, 10) : 0;
        const struct timespec& time = status.st_mtim;
        // The first candidate is taken whatever its time; later ones must be strictly newer by
        // seconds, then nanoseconds, then number.
        if (newest.empty() || time.tv_sec > newestTime.tv_sec ||
            (time.tv_sec == newestTime.tv_sec &&
             (time.tv_nsec > newestTime.tv_nsec ||
              (time.tv_nsec == newestTime.tv_nsec && number > newestNumber)))) {
            newest = name;
            newestTime = time;
            newestNumber = number;
        }
    }
    return newest;
}

}  // namespace

FileReading ReadRegularFile(FileSystem& system, const TargetFile& target, TiXmlDocument* document) {
    FileReading reading;
    if (!target.Reachable()) {
        reading.Result = FileReading::Missing;
        return reading;
    }
    const int fd = system.OpenAt(target.Directory(), target.Name().c_str(), ReadFlags, 0);
    if (fd < 0) {
        // Saved at once, because the StatAt below may overwrite errno before the text is made.
        const int failure = errno;
        if (failure == ENOENT) {
            reading.Result = FileReading::Missing;
            return reading;
        }
        // A socket cannot be opened at all: say what it is rather than ENXIO.
        struct stat status;
        if (system.StatAt(target.Directory(), target.Name().c_str(), &status,
                          AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISREG(status.st_mode)) {
            reading.Result = FileReading::NotRegular;
            reading.Fault = KindOf(status.st_mode);
            return reading;
        }
        reading.Result = FileReading::Unreadable;
        reading.Fault = ErrorText(failure);
        return reading;
    }
    // Asked of the descriptor and not of the name, so type and size belong to the very file that
    // is read, even if the name is replaced meanwhile.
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
            // The text is made before Close, which may change errno.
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
    // Bytes is not cleared when the parse fails, so the caller still receives what ParseFileBytes
    // leaves in it.
    if (!ParseFileBytes(&reading.Bytes, document, &reading.Fault, &reading.Tail)) {
        reading.Result = FileReading::Unparsable;
        return reading;
    }
    reading.Result = FileReading::Loaded;
    return reading;
}

// Folds the reading into an outcome: a file of the wrong kind and one that cannot be read both
// become Unreadable, while a failed parse becomes Unloadable. *fault is left untouched for Loaded
// and Missing, and *bytes when the path cannot be resolved.
FileLoadOutcome LoadDocumentFile(const char* path, TiXmlDocument* document, std::string* fault,
                                 std::string* bytes) {
    FileSystem& system = SystemFileSystem();
    TargetFile target;
    std::string refusal;
    int error = 0;
    if (!ResolveFinalTarget(system, path, &target, &error, &refusal)) {
        *fault = refusal.empty() ? ErrorText(error) : refusal;
        return FileLoadOutcome::Unreadable;
    }
    FileReading reading = ReadRegularFile(system, target, document);
    // Done before the switch so that the bytes go out with every result; from here on only Result
    // and Fault of the reading may be used.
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
                  std::string* error, SaveMethod* method, std::string* keptJournal) {
    // method and keptJournal may be null; the locals take their place so that the code below can
    // write through both unconditionally.
    SaveMethod ignored;
    if (method == nullptr) method = &ignored;
    *method = SaveMethod::Renamed;
    std::string noJournal;
    if (keptJournal == nullptr) keptJournal = &noJournal;
    keptJournal->clear();
    TargetFile target;
    std::string refusal;
    int failure = 0;
    if (!ResolveFinalTarget(system, path, &target, &failure, &refusal)) {
        *error = refusal.empty() ? ErrorText(failure) : refusal;
        return false;
    }
    if (!target.Reachable()) {
        *error = ErrorText(ENOENT);
        return false;
    }
    if (IsModuleCopyName(target.Name())) {
        *error = "it leads to " + target.Path() +
                 ", a copy that the module keeps aside or one "
                 "of its own files, which is never a save's target";
        return false;
    }
    const int directory = target.Directory();
    const char* name = target.Name().c_str();
    struct stat old;
    bool exists = system.StatAt(directory, name, &old, AT_SYMLINK_NOFOLLOW) == 0;
    // ENOENT only means that the save creates the file; any other failure leaves the kind of
    // target unknown and ends the save.
    if (!exists && errno != ENOENT) {
        *error = ErrorText(errno);
        return false;
    }
    const bool regular = exists && S_ISREG(old.st_mode);
    // A directory passes this test and is left to the rename, which cannot put a file over a
    // directory and so supplies the error.
    if (exists && !regular && !S_ISDIR(old.st_mode)) {
        *error = std::string("it is ") + KindOf(old.st_mode) + ", not replaced";
        return false;
    }
    // A rename would leave the other names of the file with the old text.
    if (regular && old.st_nlink > 1) {
        return SaveInPlace(system, target, text, old, true, method, keptJournal, error);
    }

    // Until its owner and mode are the old file's, the new file is for this
    // user's eyes only; it holds nothing before then.
    std::string temporary;
    // A target that does not exist yet gets no Fchmod later, so the wider mode asked for here is
    // the one it keeps, whereas 0600 is only provisional.
    const int fd =
        CreateTemporaryFile(system, directory, target.Name(), regular ? 0600 : 0666, &temporary);
    if (fd < 0) {
        // A directory that refuses new files refuses a journal too.
        if (regular && (errno == EACCES || errno == EPERM)) {
            return SaveInPlace(system, target, text, old, false, method, keptJournal, error);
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
        // Only an id that differs is changed, as -1 leaves the other alone. With old ids 1000 and
        // 50 and new ones 1000 and 100, the call passes -1 and 50, which an unprivileged owner may
        // do as a member of group 50.
        if (ok && (mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) &&
            system.Fchown(fd, mine.st_uid != old.st_uid ? old.st_uid : static_cast<uid_t>(-1),
                          mine.st_gid != old.st_gid ? old.st_gid : static_cast<gid_t>(-1)) != 0) {
            // A rename would now hand the file to another owner or group, so the temporary file is
            // dropped and the old file is rewritten, keeping its own.
            if (errno == EPERM) {
                system.UnlinkAt(directory, temporary.c_str());
                system.Close(fd);
                return SaveInPlace(system, target, text, old, true, method, keptJournal, error);
            }
            ok = false;
            failure = errno;
        }
        // The mode follows the owner: widened earlier, it would admit the wrong group. The mask
        // drops set-user-ID, set-group-ID and sticky bits.
        if (ok && system.Fchmod(fd, old.st_mode & 0777) != 0) {
            ok = false;
            failure = errno;
        }
    }
    if (ok) {
        // The text must be on disk before the rename, or a crash could leave the target's name on
        // an incomplete file.
        ok = WriteAll(system, fd, text.data(), text.size()) && system.Fsync(fd) == 0;
        // errno is copied even on success, when it may be stale; failure is read only once ok is
        // false.
        failure = errno;
    }
    // The lock of the temporary file lasts until it is renamed or removed.
    if (ok && system.RenameAt(directory, temporary.c_str(), directory, name) != 0) {
        ok = false;
        failure = errno;
    }
    if (!ok) system.UnlinkAt(directory, temporary.c_str());
    // Errors of close after a successful fsync lose nothing.
    system.Close(fd);
    // A step that failed without setting errno is reported as EIO rather than as error 0.
    if (!ok) {
        *error = ErrorText(failure != 0 ? failure : EIO);
        return false;
    }
    // The rename has already happened, so a false result from here means that the new text is in
    // place but its directory entry may not survive a crash.
    if (!SyncDirectory(system, directory, &failure)) {
        *error = "syncing the directory: " + ErrorText(failure);
        return false;
    }
    return true;
}

// KeepAside gives a bare name, which becomes a path beside the target; an empty name means failure
// and is passed on as it is.
std::string KeepUnloadableFile(FileSystem& system, const TargetFile& target, std::string* error) {
    const std::string kept = KeepAside(system, target.Directory(), target.Name(), target.Name(),
                                       UnloadableMarker, error);
    return kept.empty() ? kept : target.Beside(kept);
}

std::string KeepEditedCopy(FileSystem& system, const TargetFile& target, const std::string& bytes,
                           const struct stat& original, std::string* error) {
    const int directory = target.Directory();
    // The same edits found again at a later Open need no second copy.
    const std::string newest = NewestEditedCopy(system, target);
    // Only the newest copy is compared, so edits that match just an older copy are written out
    // again.
    if (!newest.empty() && HoldsBytes(system, directory, newest, bytes)) {
        return target.Beside(newest);
    }
    // A taken name moves on to the next attempt and any other error ends the loop. When the
    // attempts run out, errno is still EEXIST and becomes the reported error.
    for (int attempt = 0; attempt < KeptNameAttempts; ++attempt) {
        const std::string name = KeptCopyName(system, target.Name(), EditedMarker, attempt);
        // O_EXCL ensures that an earlier copy is never overwritten, and 0600 keeps the new one
        // private until its owner and mode are set.
        const int fd =
            system.OpenAt(directory, name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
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
        // Close stands first in the condition so that it runs even after a failure, and testing ok
        // keeps the earlier error from being replaced.
        if (system.Close(fd) != 0 && ok) {
            ok = false;
            failure = errno;
        }
        if (ok && !SyncDirectory(system, directory, &failure)) ok = false;
        if (ok) return target.Beside(name);
        // Left in place, an incomplete copy could be picked as the newest one at a later call.
        system.UnlinkAt(directory, name.c_str());
        *error = ErrorText(failure != 0 ? failure : EIO);
        return std::string();
    }
    *error = ErrorText(errno);
    return std::string();
}

}  // namespace brackenfold
