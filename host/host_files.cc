/*
 * Wraps POSIX path, read and mkdir calls so that failures come back as an empty string or as false
 * with a message. The path helpers work on text alone; the readers fill *contents only after the
 * last read has succeeded, so a failed read leaves the caller's string as it was.
 */
#include "host/host_files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace brackenfold_host {

std::string CurrentDirectory() {
    std::string buffer(4096, '\0');
    // ERANGE means the path did not fit, so the buffer doubles, 4096 to 8192 and on; other errors,
    // such as a removed directory, give up.
    while (getcwd(&buffer[0], buffer.size()) == nullptr) {
        if (errno != ERANGE) return std::string();
        buffer.resize(buffer.size() * 2);
    }
    // Going through c_str() cuts the unused zero bytes off the buffer.
    return std::string(buffer.c_str());
}

std::string AbsolutePath(const std::string& base, const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    if (base.empty() || base.back() == '/') return base + path;
    return base + "/" + path;
}

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    // "/etc" belongs to "/"; the substr below would give an empty string.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool ReadWholeFile(const std::string& path, std::string* contents, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) {
        *error = "cannot read " + path;
        return false;
    }
    *contents = bytes.str();
    return true;
}

namespace {

const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "not a plain file";
}

std::string NotRegular(const std::string& path, mode_t mode) {
    return path + " is " + KindOf(mode) + ", not a regular file: not read";
}

}  // namespace

bool ReadRegularFile(const std::string& path, std::string* contents, std::string* error) {
    // Without O_NONBLOCK, opening a FIFO for reading waits for a writer, before its type can be
    // checked.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat info;
    if (fd < 0) {
        // Saved because the stat below may overwrite errno.
        const int failure = errno;
        // A socket cannot be opened at all: say what it is rather than ENXIO.
        if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
            *error = NotRegular(path, info.st_mode);
        } else {
            *error = "cannot read " + path + ": " + strerror(failure);
        }
        return false;
    }
    // Asks the open descriptor, not the path, so the type checked is that of the file read even if
    // the path is replaced meanwhile.
    if (fstat(fd, &info) != 0) {
        *error = "cannot read " + path + ": " + strerror(errno);
        close(fd);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        *error = NotRegular(path, info.st_mode);
        close(fd);
        return false;
    }
    std::string bytes;
    char chunk[8192];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            *error = "cannot read " + path + ": " + strerror(errno);
            close(fd);
            return false;
        }
        bytes.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    *contents = std::move(bytes);
    return true;
}

bool MakeDirectories(const std::string& path, std::string* error) {
    // Each prefix ending before a slash, then the whole path.
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string prefix = path.substr(0, end);
        // For "a/b/c" this makes a, a/b and a/b/c in turn. EEXIST is let through for plain files
        // too, so the stat after the loop decides; an empty path makes nothing and fails there.
        if (!prefix.empty() && mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
            *error = "cannot create " + prefix + ": " + strerror(errno);
            return false;
        }
        if (end == std::string::npos) break;
    }
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        *error = path + " is not a directory";
        return false;
    }
    return true;
}

}  // namespace brackenfold_host
