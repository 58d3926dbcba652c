#include "config/in_place_save.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "config/file_steps.h"
#include "config/xml_parsing.h"

namespace brackenfold {

namespace {

constexpr const char* JournalSuffix = ".journal";
constexpr const char* UnappliedMarker = ".journal-unapplied-";
constexpr const char* JournalMagic = "Brackenfold journal 2 ";
constexpr const char* EarlierJournalMagic = "Brackenfold journal ";
// The header line holds the magic, four numbers and a line end.
constexpr size_t JournalHeaderLimit = 128;
constexpr int OpenFlags = O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

// 64-bit FNV-1a: the same on every build, unlike the runtime's string hash.
uint64_t Checksum(const std::string& text) {
    uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

std::string JournalHeader(const std::string& oldText, const std::string& text) {
    char header[JournalHeaderLimit];
    snprintf(header, sizeof header, "%s%zu %016" PRIx64 " %zu %016" PRIx64 "\n", JournalMagic,
             oldText.size(), Checksum(oldText), text.size(), Checksum(text));
    return header;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Writes text over the file that fd holds, first byte last (see the header),
// and truncates it to the text's length. Writing before truncating means that
// a full disk can cut a longer text short but never empties the file.
// *touched tells whether the file may have changed. False with errno set.
bool WriteFirstByteLast(FileSystem& system, int fd, const std::string& text, bool* touched) {
    *touched = false;
    size_t written = 0;
    const auto write = [&](const char* data, size_t size) {
        const bool done = WriteAll(system, fd, data, size, &written);
        *touched = *touched || written > 0;
        return done;
    };
    const auto truncate = [&] {
        *touched = true;
        return system.Ftruncate(fd, static_cast<off_t>(text.size())) == 0;
    };
    static const char nul = '\0';
    if (system.Lseek(fd, 0, SEEK_SET) != 0) return false;
    if (text.empty()) return truncate() && system.Fsync(fd) == 0;
    return write(&nul, 1) && system.Fsync(fd) == 0 && write(text.data() + 1, text.size() - 1) &&
           truncate() && system.Fsync(fd) == 0 && system.Lseek(fd, 0, SEEK_SET) == 0 &&
           write(text.data(), 1) && system.Fsync(fd) == 0;
}

// Opens the regular file target for reading and writing, as the file of old
// when old is given. -1 with *error set otherwise.
int OpenTarget(FileSystem& system, const TargetFile& target, const struct stat* old,
               struct stat* status, std::string* error) {
    const int fd = system.OpenAt(target.Directory(), target.Name().c_str(), O_RDWR | OpenFlags, 0);
    if (fd < 0) {
        *error = ErrorText(errno);
        return -1;
    }
    if (system.Fstat(fd, status) != 0) {
        *error = ErrorText(errno);
        system.Close(fd);
        return -1;
    }
    if (!S_ISREG(status->st_mode) || (old != nullptr && !SameFile(*status, *old))) {
        *error = "the file changed while it was saved";
        system.Close(fd);
        return -1;
    }
    return fd;
}

// Writes text in place over the file that fd holds (opened by OpenTarget),
// never leaving it setuid, setgid or sticky, and closes fd.
bool WriteInPlace(FileSystem& system, int fd, const struct stat& status, const std::string& text,
                  bool* touched, std::string* error) {
    // Where the process may not change the mode, the kernel clears those
    // bits on the write itself.
    if ((status.st_mode & 07000) != 0) system.Fchmod(fd, status.st_mode & 0777);
    bool ok = WriteFirstByteLast(system, fd, text, touched);
    int failure = errno;
    if (system.Close(fd) != 0 && ok) {
        ok = false;
        failure = errno;
    }
    if (!ok) *error = ErrorText(failure != 0 ? failure : EIO) + " (written in place)";
    return ok;
}

// Writes the journal of a save from oldText to text beside target. On
// success *journalFd is its descriptor, which holds the journal's lock until
// it is closed. A file already at the journal's name is moved aside (its path
// in *keptJournal); *journalNotMade then tells a journal that cannot be made
// at all (a directory that refuses new files, a name that stays taken), as
// opposed to a failure while writing one. Nothing of a failed journal is left.
bool WriteJournal(FileSystem& system, const TargetFile& target, const std::string& oldText,
                  const std::string& text, int* journalFd, bool* journalNotMade,
                  std::string* keptJournal, std::string* error) {
    *journalNotMade = false;
    const int directory = target.Directory();
    std::string temporary;
    const int fd = CreateTemporaryFile(system, directory, target.Name(), 0600, &temporary);
    if (fd < 0) {
        *journalNotMade = errno == EACCES || errno == EPERM;
        *error = "writing its journal: " + ErrorText(errno);
        return false;
    }
    const std::string header = JournalHeader(oldText, text);
    bool ok = WriteAll(system, fd, header.data(), header.size()) &&
              WriteAll(system, fd, oldText.data(), oldText.size()) &&
              WriteAll(system, fd, text.data(), text.size()) && system.Fsync(fd) == 0;
    int failure = errno;
    const std::string journal = JournalName(target.Name());
    if (ok && !RenameWithoutReplacing(system, directory, temporary, journal)) {
        ok = false;
        failure = errno;
        if (failure == EEXIST) {
            // Another host's journal, or one that an Open left: never replaced.
            std::string why;
            const std::string kept =
                KeepAside(system, directory, journal, target.Name(), UnappliedMarker, &why);
            if (!kept.empty()) {
                *keptJournal = target.Beside(kept);
                ok = RenameWithoutReplacing(system, directory, temporary, journal);
                failure = errno;
            }
            *journalNotMade = !ok;
        }
    }
    if (!ok) {
        system.UnlinkAt(directory, temporary.c_str());
        system.Close(fd);
        *error = "writing its journal: " + ErrorText(failure != 0 ? failure : EIO);
        return false;
    }
    // Until the journal's name is durable, a crash could lose it while the
    // target is already being written.
    if (!SyncDirectory(system, directory, &failure)) {
        system.UnlinkAt(directory, journal.c_str());
        system.Close(fd);
        *error = "syncing the directory of its journal: " + ErrorText(failure);
        return false;
    }
    *journalFd = fd;
    return true;
}

// Unlinks the journal that journalFd holds, when its name still leads to it,
// syncs the directory and closes the descriptor. A journal that stays
// although its save is complete is harmless: the file is its new text.
void RemoveJournal(FileSystem& system, const TargetFile& target, int journalFd) {
    const std::string journal = JournalName(target.Name());
    struct stat held, named;
    if (system.Fstat(journalFd, &held) == 0 &&
        system.StatAt(target.Directory(), journal.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(held, named)) {
        system.UnlinkAt(target.Directory(), journal.c_str());
        int failure = 0;
        SyncDirectory(system, target.Directory(), &failure);
    }
    system.Close(journalFd);
}

// The two texts of a journal read whole, when its header matches them.
bool ParseJournal(const std::string& bytes, std::string* oldText, std::string* text) {
    const size_t magic = strlen(JournalMagic);
    const size_t lineEnd = bytes.find('\n');
    if (bytes.compare(0, magic, JournalMagic) != 0 || lineEnd == std::string::npos) return false;
    // Four fields, one space apart: decimal, hex, decimal, hex.
    uint64_t fields[4];
    size_t at = magic;
    for (int i = 0; i < 4; ++i) {
        const size_t end = i < 3 ? bytes.find(' ', at) : lineEnd;
        if (end == std::string::npos || end > lineEnd || end == at) return false;
        const std::string field = bytes.substr(at, end - at);
        const bool hex = i % 2 == 1;
        if (field.find_first_not_of(hex ? "0123456789abcdef" : "0123456789") != std::string::npos ||
            (hex ? field.size() != 16 : field.size() > 9)) {
            return false;
        }
        fields[i] = strtoull(field.c_str(), nullptr, hex ? 16 : 10);
        at = end + 1;
    }
    const uint64_t body = bytes.size() - lineEnd - 1;
    if (fields[0] + fields[2] != body) return false;
    *oldText = bytes.substr(lineEnd + 1, static_cast<size_t>(fields[0]));
    *text = bytes.substr(lineEnd + 1 + static_cast<size_t>(fields[0]));
    return Checksum(*oldText) == fields[1] && Checksum(*text) == fields[3];
}

// Whether file is, byte for byte, what an in-place write from oldText to
// text can leave after a crash at any moment, in whatever order the kernel
// wrote the pages out.
bool MayBeLeftBySave(const std::string& file, const std::string& oldText, const std::string& text) {
    const size_t lengthBefore = oldText.size(), lengthAfter = text.size();
    if (file.size() < std::min(lengthBefore, lengthAfter) ||
        file.size() > std::max(lengthBefore, lengthAfter)) {
        return false;
    }
    for (size_t i = 0; i < file.size(); ++i) {
        const char c = file[i];
        const bool fits = (i < lengthBefore && c == oldText[i]) ||
                          (i < lengthAfter && c == text[i]) ||
                          (c == '\0' && (i == 0 || i >= lengthBefore));
        if (!fits) return false;
    }
    return true;
}

}  // namespace

std::string JournalName(const std::string& name) { return name + JournalSuffix; }

bool SaveInPlace(FileSystem& system, const TargetFile& target, const std::string& text,
                 const struct stat& old, bool journalPossible, SaveMethod* method,
                 std::string* keptJournal, std::string* error) {
    struct stat status;
    const int fd = OpenTarget(system, target, &old, &status, error);
    if (fd < 0) return false;
    bool touched = false;
    std::string oldText;
    bool tooLong = false;
    // The journal names the text that it replaces: a file that no longer
    // is that text (or a mixture of it and the new one) is not completed.
    if (journalPossible && !ReadAtMost(system, fd, MaxDocumentBytes, &oldText, &tooLong)) {
        *error = ErrorText(errno);
        system.Close(fd);
        return false;
    }
    if (journalPossible && !tooLong) {
        int journalFd = -1;
        bool notMade = false;
        if (WriteJournal(system, target, oldText, text, &journalFd, &notMade, keptJournal, error)) {
            *method = SaveMethod::InPlaceWithJournal;
            if (WriteInPlace(system, fd, status, text, &touched, error)) {
                RemoveJournal(system, target, journalFd);
                return true;
            }
            if (!touched) {
                RemoveJournal(system, target, journalFd);
            } else {
                // The file may be torn; the journal completes it.
                *error += "; " + target.Beside(JournalName(target.Name())) +
                          " completes the save at the next Open";
                system.Close(journalFd);
            }
            return false;
        }
        if (!notMade) {
            system.Close(fd);
            return false;
        }
    }
    *method = SaveMethod::InPlaceWithoutJournal;
    return WriteInPlace(system, fd, status, text, &touched, error);
}

JournalRecovery RecoverJournal(FileSystem& system, const TargetFile& target) {
    JournalRecovery recovery;
    const std::string name = JournalName(target.Name());
    recovery.Journal = target.Beside(name);
    if (!target.Reachable()) return recovery;
    const int directory = target.Directory();
    struct stat journal;
    if (system.StatAt(directory, name.c_str(), &journal, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return recovery;
        recovery.Result = JournalRecovery::Failed;
        recovery.Detail = "it cannot be examined: " + ErrorText(errno);
        return recovery;
    }
    // Only the module's own journal is applied: another user's could make it
    // write what they chose.
    recovery.Result = JournalRecovery::Ignored;
    if (!S_ISREG(journal.st_mode)) {
        recovery.Detail = std::string("it is ") + KindOf(journal.st_mode);
        return recovery;
    }
    if (journal.st_uid != system.EffectiveUserId() && journal.st_uid != 0) {
        recovery.Detail = "it belongs to user " + std::to_string(journal.st_uid);
        return recovery;
    }
    if (journal.st_nlink != 1) {
        recovery.Detail = "it has " + std::to_string(journal.st_nlink) + " links";
        return recovery;
    }
    // A journal that may be the only whole copy of the configuration, but
    // cannot be read now, is left for a later Open.
    recovery.Result = JournalRecovery::Failed;
    const int fd = system.OpenAt(directory, name.c_str(), O_RDWR | OpenFlags, 0);
    if (fd < 0) {
        recovery.Detail = "it cannot be opened: " + ErrorText(errno);
        return recovery;
    }
    const auto finish = [&](JournalRecovery::Outcome outcome, const std::string& detail) {
        recovery.Result = outcome;
        recovery.Detail = detail;
        system.Close(fd);
        return recovery;
    };
    struct stat opened;
    if (system.Fstat(fd, &opened) != 0) {
        return finish(JournalRecovery::Failed, "it cannot be read: " + ErrorText(errno));
    }
    if (!SameFile(opened, journal)) {
        return finish(JournalRecovery::Failed, "it changed while it was opened");
    }
    if (system.LockFile(fd, F_WRLCK) != 0 && errno != EINVAL) {
        return finish(JournalRecovery::None, std::string());
    }
    // No journal is longer than two of the longest configurations and its header.
    std::string bytes;
    bool tooLong = false;
    if (!ReadAtMost(system, fd, 2 * MaxDocumentBytes + JournalHeaderLimit, &bytes, &tooLong)) {
        return finish(JournalRecovery::Failed, "it cannot be read: " + ErrorText(errno));
    }
    std::string oldText, text, reason;
    struct stat status;
    int targetFd = -1;
    if (tooLong) {
        reason = "it is longer than any journal";
    } else if (!ParseJournal(bytes, &oldText, &text)) {
        const bool earlier =
            bytes.compare(0, strlen(EarlierJournalMagic), EarlierJournalMagic) == 0 &&
            bytes.compare(0, strlen(JournalMagic), JournalMagic) != 0;
        reason = earlier ? "it was written by an earlier version, which did not record the text "
                           "that it replaced"
                         : "it is incomplete";
    } else {
        std::string why, file;
        bool fileTooLong = false;
        targetFd = OpenTarget(system, target, nullptr, &status, &why);
        if (targetFd < 0) {
            reason = "the file cannot be opened: " + why;
        } else if (!ReadAtMost(system, targetFd, std::max(oldText.size(), text.size()), &file,
                               &fileTooLong)) {
            const int failure = errno;
            system.Close(targetFd);
            return finish(JournalRecovery::Failed,
                          "the file cannot be read: " + ErrorText(failure));
        } else if (fileTooLong || !MayBeLeftBySave(file, oldText, text)) {
            reason =
                "the file is not what its save could have left: it was changed, restored "
                "or replaced since";
        } else if (file == text) {
            // Complete already: only the journal's removal was cut short.
            system.Close(targetFd);
            targetFd = -1;
        }
        if (!reason.empty() && targetFd >= 0) system.Close(targetFd);
    }
    if (!reason.empty()) {
        std::string why;
        const std::string kept =
            KeepAside(system, directory, name, target.Name(), UnappliedMarker, &why);
        if (kept.empty()) {
            return finish(JournalRecovery::Failed, reason + "; moving it aside failed: " + why);
        }
        recovery.Kept = target.Beside(kept);
        return finish(JournalRecovery::KeptAside, reason);
    }
    if (targetFd >= 0) {
        bool touched = false;
        std::string error;
        if (!WriteInPlace(system, targetFd, status, text, &touched, &error)) {
            return finish(JournalRecovery::Failed, error);
        }
    }
    RemoveJournal(system, target, fd);
    recovery.Result = JournalRecovery::Completed;
    return recovery;
}

}  // namespace brackenfold
