#include "config/file_steps.h"

#include <errno.h>
#include <fcntl.h>

#include "support/calendar_time.h"
#include "support/counted_string.h"

namespace brackenfold {

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A path that ends in a slash gives an empty name.
std::string BaseNameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    // Matches for a status from Lstat; Stat follows the link and reports what it leads to.
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

bool WriteAll(FileSystem& system, int fd, const char* data, size_t size, size_t* written) {
    size_t done = 0;
    bool ok = true;
    // If 6 of 10 bytes are taken, the next call passes data + 6 and size 4. A size of 0 makes no
    // call and succeeds.
    while (done < size) {
        const ssize_t n = system.Write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (written != nullptr) *written = done;
    return ok;
}

bool ReadAtMost(FileSystem& system, int fd, size_t limit, std::string* bytes, bool* tooLong) {
    *tooLong = false;
    char chunk[8192];
    for (;;) {
        const ssize_t got = system.Read(fd, chunk, sizeof chunk);
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Tested before appending, so a file of exactly limit bytes is accepted and one more byte
        // is not. Bytes that the caller already had in *bytes count too.
        if (bytes->size() + static_cast<size_t>(got) > limit) {
            *tooLong = true;
            *bytes = std::string();
            return true;
        }
        bytes->append(chunk, static_cast<size_t>(got));
    }
}

bool SyncDirectory(FileSystem& system, int directory, int* error) {
    const int fd = system.OpenAt(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return true;
    const bool ok = system.Fsync(fd) == 0 || errno == EINVAL;
    *error = errno;
    system.Close(fd);
    return ok;
}

bool RenameWithoutReplacing(FileSystem& system, int directory, const std::string& from,
                            const std::string& to) {
    if (system.RenameNoReplaceAt(directory, from.c_str(), directory, to.c_str()) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // link refuses an existing name too.
    if (system.LinkAt(directory, from.c_str(), directory, to.c_str()) != 0) return false;
    if (system.UnlinkAt(directory, from.c_str()) == 0) return true;
    // Two names of one file: a later in-place save would change both.
    const int failure = errno;
    system.UnlinkAt(directory, to.c_str());
    errno = failure;
    return false;
}

std::string KeptCopyName(FileSystem& system, const std::string& name, const char* marker,
                         int attempt) {
    const int64_t now = system.Now();
    const CalendarTime local =
        CalendarTimeFromUnixSeconds(now) + int64_t{LocalUtcOffsetMinutesAt(now)} * 60000;
    const std::string base =
        name + marker + FormatCalendarTime(local, "%Y%m%d-%H%M%S").Characters();
    return attempt == 0 ? base : base + "-" + std::to_string(attempt);
}

std::string KeepAside(FileSystem& system, int directory, const std::string& name,
                      const std::string& base, const char* marker, std::string* error) {
    for (int attempt = 0; attempt < KeptNameAttempts; ++attempt) {
        const std::string kept = KeptCopyName(system, base, marker, attempt);
        if (RenameWithoutReplacing(system, directory, name, kept)) return kept;
        if (errno != EEXIST) break;
    }
    *error = ErrorText(errno);
    return std::string();
}

}  // namespace brackenfold
