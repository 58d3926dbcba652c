#include "config/in_place_save.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "config/file_steps.h"
#include "config/xml_parsing.h"

namespace brackenfold {

namespace {

constexpr const char* JournalSuffix = ".journal";
constexpr const char* JournalMagic = "Brackenfold journal 1 ";
// The header line holds the magic, four numbers and a line end.
constexpr size_t JournalHeaderLimit = 128;

// 64-bit FNV-1a: the same on every build, unlike the runtime's string hash.
uint64_t Checksum(const std::string& text) {
    uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

std::string JournalHeader(const struct stat& target, const std::string& text) {
    char header[JournalHeaderLimit];
    snprintf(header, sizeof header, "%s%" PRIu64 " %" PRIu64 " %zu %016" PRIx64 "\n", JournalMagic,
             static_cast<uint64_t>(target.st_dev), static_cast<uint64_t>(target.st_ino),
             text.size(), Checksum(text));
    return header;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

enum class Order {
    Plain,          // written over, truncated, synced
    FirstByteLast,  // first byte NUL and synced, the rest, then the first byte
};

// Writes text over the existing regular file target (the file of old), then
// truncates it to the text's length and syncs it. Writing before truncating
// means that a full disk can cut a longer text short but never empties the
// file. *touched tells whether the file may have changed.
bool WriteInPlace(FileSystem& system, const std::string& target, const std::string& text,
                  const struct stat& old, Order order, bool* touched, std::string* error) {
    *touched = false;
    const int fd =
        system.Open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0) {
        *error = ErrorText(errno);
        return false;
    }
    struct stat now;
    bool ok = system.Fstat(fd, &now) == 0;
    int failure = errno;
    if (ok && (!S_ISREG(now.st_mode) || !SameFile(now, old))) {
        *error = "the file changed while it was saved";
        system.Close(fd);
        return false;
    }
    // Never setuid, setgid or sticky; where the process may not change the
    // mode, the kernel clears those bits on the write itself.
    if (ok && (now.st_mode & 07000) != 0) system.Fchmod(fd, now.st_mode & 0777);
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
    if (ok && order == Order::Plain) {
        ok = write(text.data(), text.size()) && truncate() && system.Fsync(fd) == 0;
        failure = errno;
    } else if (ok) {
        static const char nul = '\0';
        ok = write(&nul, 1) && system.Fsync(fd) == 0 && write(text.data() + 1, text.size() - 1) &&
             truncate() && system.Fsync(fd) == 0 && system.Lseek(fd, 0, SEEK_SET) == 0 &&
             write(text.data(), 1) && system.Fsync(fd) == 0;
        failure = errno;
    }
    if (system.Close(fd) != 0 && ok) {
        ok = false;
        failure = errno;
    }
    if (!ok) *error = ErrorText(failure != 0 ? failure : EIO) + " (written in place)";
    return ok;
}

// Writes the journal of text for the target of old. On success *journalFd is
// its descriptor, which holds the journal's lock until it is closed. On
// failure nothing of it is left; *refused tells a directory that refuses
// new files.
bool WriteJournal(FileSystem& system, const std::string& target, const struct stat& old,
                  const std::string& text, int* journalFd, bool* refused, std::string* error) {
    *refused = false;
    std::string temporary;
    const int fd = CreateTemporaryFile(system, target, 0600, &temporary);
    if (fd < 0) {
        *refused = errno == EACCES || errno == EPERM;
        *error = "writing its journal: " + ErrorText(errno);
        return false;
    }
    const std::string header = JournalHeader(old, text);
    bool ok = WriteAll(system, fd, header.data(), header.size()) &&
              WriteAll(system, fd, text.data(), text.size()) && system.Fsync(fd) == 0;
    int failure = errno;
    const std::string journal = JournalName(target);
    if (ok && system.Rename(temporary.c_str(), journal.c_str()) != 0) {
        ok = false;
        failure = errno;
    }
    if (!ok) {
        system.Unlink(temporary.c_str());
        system.Close(fd);
        *error = "writing its journal: " + ErrorText(failure != 0 ? failure : EIO);
        return false;
    }
    // Until the journal's name is durable, a crash could lose it while the
    // target is already being written.
    if (!SyncDirectory(system, DirectoryOf(target), &failure)) {
        system.Unlink(journal.c_str());
        system.Close(fd);
        *error = "syncing the directory of its journal: " + ErrorText(failure);
        return false;
    }
    *journalFd = fd;
    return true;
}

// Unlinks the journal that journalFd holds, syncs the directory and closes
// the descriptor. A journal that stays although its save is complete is
// harmless: it holds the file's own text.
void RemoveJournal(FileSystem& system, const std::string& target, int journalFd) {
    system.Unlink(JournalName(target).c_str());
    int failure = 0;
    SyncDirectory(system, DirectoryOf(target), &failure);
    system.Close(journalFd);
}

// The text of a journal read whole, when its header matches it; *device and
// *inode name the file it was written for.
bool ParseJournal(const std::string& bytes, std::string* text, uint64_t* device, uint64_t* inode) {
    const size_t magic = strlen(JournalMagic);
    const size_t lineEnd = bytes.find('\n');
    if (bytes.compare(0, magic, JournalMagic) != 0 || lineEnd == std::string::npos) return false;
    // Four fields, one space apart: three decimal, then 16 hex digits.
    uint64_t fields[4];
    size_t at = magic;
    for (int i = 0; i < 4; ++i) {
        const size_t end = i < 3 ? bytes.find(' ', at) : lineEnd;
        if (end == std::string::npos || end > lineEnd || end == at) return false;
        const std::string field = bytes.substr(at, end - at);
        const char* digits = i < 3 ? "0123456789" : "0123456789abcdef";
        if (field.find_first_not_of(digits) != std::string::npos ||
            (i < 3 ? field.size() > 20 : field.size() != 16)) {
            return false;
        }
        errno = 0;
        fields[i] = strtoull(field.c_str(), nullptr, i < 3 ? 10 : 16);
        if (errno != 0) return false;
        at = end + 1;
    }
    if (fields[2] != bytes.size() - lineEnd - 1) return false;
    *text = bytes.substr(lineEnd + 1);
    if (Checksum(*text) != fields[3]) return false;
    *device = fields[0];
    *inode = fields[1];
    return true;
}

}  // namespace

std::string JournalName(const std::string& target) { return target + JournalSuffix; }

bool SaveInPlace(FileSystem& system, const std::string& target, const std::string& text,
                 const struct stat& old, bool journalPossible, SaveMethod* method,
                 std::string* error) {
    bool touched = false;
    if (journalPossible) {
        int journalFd = -1;
        bool refused = false;
        if (WriteJournal(system, target, old, text, &journalFd, &refused, error)) {
            *method = SaveMethod::InPlaceWithJournal;
            if (WriteInPlace(system, target, text, old, Order::Plain, &touched, error)) {
                RemoveJournal(system, target, journalFd);
                return true;
            }
            if (!touched) {
                RemoveJournal(system, target, journalFd);
            } else {
                // The file may be torn; the journal completes it.
                *error +=
                    "; " + BaseNameOf(JournalName(target)) + " completes the save at the next Open";
                system.Close(journalFd);
            }
            return false;
        }
        if (!refused) return false;
    }
    *method = SaveMethod::InPlaceWithoutJournal;
    return WriteInPlace(system, target, text, old, Order::FirstByteLast, &touched, error);
}

JournalRecovery RecoverJournal(FileSystem& system, const std::string& target) {
    JournalRecovery recovery;
    recovery.Journal = JournalName(target);
    struct stat journal;
    if (system.Lstat(recovery.Journal.c_str(), &journal) != 0) {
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
    const int fd = system.Open(recovery.Journal.c_str(),
                               O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0);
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
    // No journal is longer than the longest configuration and its header.
    std::string bytes;
    bool tooLong = false;
    if (!ReadAtMost(system, fd, MaxDocumentBytes + JournalHeaderLimit, &bytes, &tooLong)) {
        return finish(JournalRecovery::Failed, "it cannot be read: " + ErrorText(errno));
    }
    std::string text;
    uint64_t device = 0, inode = 0;
    struct stat now;
    std::string discarded;
    if (tooLong) {
        discarded = "it is longer than any configuration";
    } else if (!ParseJournal(bytes, &text, &device, &inode)) {
        discarded = "it is incomplete";
    } else if (system.Lstat(target.c_str(), &now) != 0 || !S_ISREG(now.st_mode) ||
               static_cast<uint64_t>(now.st_dev) != device ||
               static_cast<uint64_t>(now.st_ino) != inode) {
        discarded = "it was written for another file";
    }
    if (!discarded.empty()) {
        struct stat named;
        if (system.Lstat(recovery.Journal.c_str(), &named) == 0 && SameFile(named, opened)) {
            system.Unlink(recovery.Journal.c_str());
        }
        return finish(JournalRecovery::Discarded, discarded);
    }
    bool touched = false;
    std::string error;
    if (!WriteInPlace(system, target, text, now, Order::Plain, &touched, &error)) {
        return finish(JournalRecovery::Failed, error);
    }
    RemoveJournal(system, target, fd);
    recovery.Result = JournalRecovery::Completed;
    return recovery;
}

}  // namespace brackenfold
