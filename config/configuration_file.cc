#include "config/configuration_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <tinyxml.h>
#include <unistd.h>

#include "config/document_parsing.h"
#include "support/calendar_time.h"
#include "support/counted_string.h"

namespace brackenfold {

namespace {

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string ErrorText(int error) {
    char buffer[256];
    // The GNU strerror_r returns the text, not always in buffer.
    return strerror_r(error, buffer, sizeof buffer);
}

bool ReadAll(FILE* file, std::string* bytes) {
    char chunk[8192];
    size_t read;
    while ((read = fread(chunk, 1, sizeof chunk, file)) > 0) bytes->append(chunk, read);
    return ferror(file) == 0;
}

// One write of the whole text: short writes are continued, EINTR retried.
bool WriteAll(int fd, const std::string& text) {
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

// renameat2 with RENAME_NOREPLACE through the system call: the C library has
// the wrapper only from glibc 2.28 on. ENOSYS on kernels before 3.15.
int RenameWithoutReplacing(const char* from, const char* to) {
    return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
}

}  // namespace

FileLoadOutcome LoadDocumentFile(const char* path, TiXmlDocument* document, std::string* fault) {
    FILE* file = fopen(path, "rb");
    if (file == nullptr) {
        if (errno == ENOENT) return FileLoadOutcome::Missing;
        *fault = ErrorText(errno);
        return FileLoadOutcome::Unloadable;
    }
    std::string bytes;
    if (!ReadAll(file, &bytes)) {
        *fault = ErrorText(errno);
        fclose(file);
        return FileLoadOutcome::Unloadable;
    }
    fclose(file);
    if (!ParseFileBytes(bytes, document, fault)) return FileLoadOutcome::Unloadable;
    return FileLoadOutcome::Loaded;
}

// Temporary files are "<path>.tmp-" and six characters that mkstemp picks.
constexpr const char* TemporaryMarker = ".tmp-";
constexpr const char* TemporaryPattern = "XXXXXX";

bool SaveTextAtomically(const std::string& text, const char* path, std::string* error) {
    const std::string target(path);
    const std::string directory = DirectoryOf(target);
    std::string temporary = target + TemporaryMarker + TemporaryPattern;
    // mkstemp opens with O_EXCL: a link planted under the name cannot redirect the write.
    const int fd = mkstemp(&temporary[0]);
    if (fd < 0) {
        *error = ErrorText(errno);
        return false;
    }
    struct stat old;
    fchmod(fd, stat(path, &old) == 0 ? (old.st_mode & 07777) : 0644);

    errno = 0;
    bool ok = WriteAll(fd, text) && fsync(fd) == 0;
    int failure = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        failure = errno;
    }
    if (ok && rename(temporary.c_str(), path) != 0) {
        ok = false;
        failure = errno;
    }
    if (!ok) {
        unlink(temporary.c_str());
        *error = ErrorText(failure != 0 ? failure : EIO);
        return false;
    }
    const int directoryFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd >= 0) {
        fsync(directoryFd);
        close(directoryFd);
    }
    return true;
}

void RemoveLeftoverTemporaryFiles(const char* path) {
    const std::string target(path);
    const std::string directory = DirectoryOf(target);
    const size_t slash = target.rfind('/');
    const std::string prefix =
        (slash == std::string::npos ? target : target.substr(slash + 1)) + TemporaryMarker;
    const size_t nameLength = prefix.size() + strlen(TemporaryPattern);
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) return;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.size() == nameLength && name.compare(0, prefix.size(), prefix) == 0) {
            unlink((directory + "/" + name).c_str());
        }
    }
    closedir(listing);
}

std::string KeepUnloadableFile(const char* path, std::string* error) {
    const CountedString stamp = FormatCalendarTime(CalendarNow(false), "%Y%m%d-%H%M%S");
    const std::string base = std::string(path) + ".unloadable-" + stamp.Characters();
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::string name = attempt == 0 ? base : base + "-" + std::to_string(attempt);
        if (RenameWithoutReplacing(path, name.c_str()) == 0) return name;
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) break;
        // A file system without RENAME_NOREPLACE: link refuses an existing name too.
        if (link(path, name.c_str()) == 0) {
            unlink(path);
            return name;
        }
        if (errno == EEXIST) continue;
        break;
    }
    *error = ErrorText(errno);
    return std::string();
}

}  // namespace brackenfold
