#include "config/final_target.h"

#include <errno.h>
#include <sys/stat.h>

#include "config/file_steps.h"

namespace brackenfold {

namespace {

// As the kernel's limit for one path lookup.
constexpr int MaxLinksFollowed = 40;

// The path up to and including its last slash: where a relative link
// target of the link at path is looked up.
std::string LinkDirectoryPrefix(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// False with *error and *refusal set when the link at path, whose status is
// link, may not be followed.
bool MayFollow(FileSystem& system, const std::string& path, const struct stat& link, int* error,
               std::string* refusal) {
    const uid_t self = system.EffectiveUserId();
    if (link.st_uid == self || link.st_uid == 0) return true;
    // The directory as the kernel finds it, through whatever links lead to it.
    struct stat directory;
    if (system.Stat(DirectoryOf(path).c_str(), &directory) != 0) {
        *error = errno;
        return false;
    }
    if (link.st_uid == directory.st_uid) return true;
    *error = EACCES;
    if (refusal != nullptr) {
        *refusal = "the symbolic link " + path + " belongs to user " + std::to_string(link.st_uid) +
                   ", not to the effective user " + std::to_string(self) +
                   ", to root or to the owner of its directory (user " +
                   std::to_string(directory.st_uid) + "): it is not followed";
    }
    return false;
}

// Holds the links among the directories of path to the rule: each prefix
// that ends before a slash. A prefix that does not exist ends the walk; what
// comes after it cannot exist either.
bool DirectoryLinksMayBeFollowed(FileSystem& system, const std::string& path, int* error,
                                 std::string* refusal) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (path[slash - 1] == '/') continue;
        const std::string prefix = path.substr(0, slash);
        struct stat status;
        if (system.Lstat(prefix.c_str(), &status) != 0) return true;
        if (S_ISLNK(status.st_mode) && !MayFollow(system, prefix, status, error, refusal)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool ResolveFinalTarget(FileSystem& system, const std::string& path, std::string* target,
                        int* error, std::string* refusal) {
    std::string current = path;
    for (int links = 0;; ++links) {
        if (!DirectoryLinksMayBeFollowed(system, current, error, refusal)) return false;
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
        if (!MayFollow(system, current, status, error, refusal)) return false;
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

}  // namespace brackenfold
