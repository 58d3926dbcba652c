#include "config/final_target.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <deque>
#include <utility>

#include "config/file_steps.h"

namespace brackenfold {

namespace {

// As the kernel's limit for one path lookup.
constexpr int MaxLinksFollowed = 40;
constexpr int DirectoryFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The path up to and including its last slash: where a relative link
// target of the link at path is looked up.
std::string LinkDirectoryPrefix(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The components of text, "" and "." left out, in front of *pending.
void PushComponents(const std::string& text, std::deque<std::string>* pending) {
    std::deque<std::string> components;
    for (size_t at = 0; at <= text.size();) {
        size_t slash = text.find('/', at);
        if (slash == std::string::npos) slash = text.size();
        const std::string component = text.substr(at, slash - at);
        if (!component.empty() && component != ".") components.push_back(component);
        at = slash + 1;
    }
    pending->insert(pending->begin(), components.begin(), components.end());
}

// False with *error and *refusal set when the link link (its status) in the
// directory directory, named path in messages, may not be followed.
bool MayFollow(FileSystem& system, int directory, const std::string& path, const struct stat& link,
               int* error, std::string* refusal) {
    const uid_t self = system.EffectiveUserId();
    if (link.st_uid == self || link.st_uid == 0) return true;
    struct stat holder;
    if (system.Fstat(directory, &holder) != 0) {
        *error = errno;
        return false;
    }
    if (link.st_uid == holder.st_uid) return true;
    *error = EACCES;
    if (refusal != nullptr) {
        *refusal = "the symbolic link " + path + " belongs to user " + std::to_string(link.st_uid) +
                   ", not to the effective user " + std::to_string(self) +
                   ", to root or to the owner of its directory (user " +
                   std::to_string(holder.st_uid) + "): it is not followed";
    }
    return false;
}

// The text of the link that the O_PATH descriptor link holds; st_size is its
// length, but grow the buffer while the text fills it.
bool ReadLinkText(FileSystem& system, int link, const struct stat& status, std::string* text,
                  int* error) {
    std::string buffer(status.st_size > 0 ? static_cast<size_t>(status.st_size) + 1 : 256, '\0');
    ssize_t length;
    while ((length = system.ReadLinkAt(link, "", &buffer[0], buffer.size())) >= 0 &&
           static_cast<size_t>(length) == buffer.size()) {
        buffer.resize(buffer.size() * 2);
    }
    if (length < 0) {
        *error = errno;
        return false;
    }
    buffer.resize(static_cast<size_t>(length));
    *text = std::move(buffer);
    return true;
}

bool IsStampedCopy(const std::string& name, const char* marker) {
    const size_t at = name.rfind(marker);
    if (at == std::string::npos || at == 0) return false;
    // YYYYMMDD-HHMMSS, then optionally -N.
    const std::string rest = name.substr(at + std::char_traits<char>::length(marker));
    if (rest.size() < 15 || rest[8] != '-') return false;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (i == 8) continue;
        if (i == 15) {
            if (rest[i] != '-' || i + 1 == rest.size()) return false;
            continue;
        }
        if (rest[i] < '0' || rest[i] > '9') return false;
    }
    return true;
}

}  // namespace

TargetFile::~TargetFile() { Reset(nullptr, -1); }

TargetFile::TargetFile(TargetFile&& other) noexcept
    : system_(other.system_),
      directory_(other.directory_),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)) {
    other.directory_ = -1;
}

TargetFile& TargetFile::operator=(TargetFile&& other) noexcept {
    if (this != &other) {
        Reset(other.system_, other.directory_);
        name_ = std::move(other.name_);
        path_ = std::move(other.path_);
        other.directory_ = -1;
    }
    return *this;
}

void TargetFile::Reset(FileSystem* system, int directory) {
    if (directory_ >= 0 && system_ != nullptr) system_->Close(directory_);
    system_ = system;
    directory_ = directory;
}

std::string TargetFile::Beside(const std::string& name) const {
    return LinkDirectoryPrefix(path_) + name;
}

bool ResolveFinalTarget(FileSystem& system, const std::string& path, TargetFile* target, int* error,
                        std::string* refusal) {
    const auto openRoot = [&](bool absolute) {
        return system.OpenAt(AT_FDCWD, absolute ? "/" : ".", DirectoryFlags, 0);
    };
    TargetFile walk;
    walk.path_ = path;
    const int start = openRoot(!path.empty() && path[0] == '/');
    if (start < 0) {
        *error = errno;
        return false;
    }
    walk.Reset(&system, start);
    std::deque<std::string> pending;
    PushComponents(path, &pending);
    // A path of no component ("/", ".") names the directory itself.
    if (pending.empty()) pending.push_back(".");
    // The directory walked so far, as text, for messages.
    std::string walked = !path.empty() && path[0] == '/' ? "/" : "";
    int links = 0;
    while (!pending.empty()) {
        const std::string component = pending.front();
        pending.pop_front();
        const bool last = pending.empty();
        struct stat status;
        if (system.StatAt(walk.directory_, component.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                *error = errno;
                return false;
            }
            walk.name_ = component;
            // What comes after a missing directory cannot exist either.
            if (!last) walk.Reset(&system, -1);
            break;
        }
        if (S_ISLNK(status.st_mode)) {
            if (++links > MaxLinksFollowed) {
                *error = ELOOP;
                return false;
            }
            // The link itself, so that the inode judged is the inode read.
            const int link = system.OpenAt(walk.directory_, component.c_str(),
                                           O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
            if (link < 0) {
                *error = errno;
                return false;
            }
            std::string text;
            bool ok = system.Fstat(link, &status) == 0;
            if (!ok) *error = errno;
            // Swapped for something else since: look at the name again.
            if (ok && !S_ISLNK(status.st_mode)) {
                system.Close(link);
                pending.push_front(component);
                continue;
            }
            const std::string where = last ? walk.path_ : walked + component;
            ok = ok && MayFollow(system, walk.directory_, where, status, error, refusal) &&
                 ReadLinkText(system, link, status, &text, error);
            system.Close(link);
            if (!ok) return false;
            if (text.empty()) {
                *error = ENOENT;
                return false;
            }
            if (last) walk.path_ = text[0] == '/' ? text : LinkDirectoryPrefix(walk.path_) + text;
            if (text[0] == '/') {
                const int root = openRoot(true);
                if (root < 0) {
                    *error = errno;
                    return false;
                }
                walk.Reset(&system, root);
                walked = "/";
            }
            PushComponents(text, &pending);
            if (last && pending.empty()) pending.push_back(".");
            continue;
        }
        if (last) {
            walk.name_ = component;
            break;
        }
        if (!S_ISDIR(status.st_mode)) {
            *error = ENOTDIR;
            return false;
        }
        // O_NOFOLLOW: a directory swapped for a link since fails here.
        const int next = system.OpenAt(walk.directory_, component.c_str(), DirectoryFlags, 0);
        if (next < 0) {
            *error = errno;
            return false;
        }
        walk.Reset(&system, next);
        walked += component + "/";
    }
    *target = std::move(walk);
    return true;
}

bool IsModuleCopyName(const std::string& name) {
    static const char* const Stamped[] = {".unloadable-", ".edited-", ".journal-unapplied-"};
    for (const char* marker : Stamped) {
        if (IsStampedCopy(name, marker)) return true;
    }
    const std::string journal = ".journal";
    if (name.size() > journal.size() &&
        name.compare(name.size() - journal.size(), journal.size(), journal) == 0) {
        return true;
    }
    const size_t temporary = name.rfind(TemporaryMarker);
    long pid = 0;
    return temporary != std::string::npos && temporary > 0 &&
           ParseTemporarySuffix(name, temporary + std::char_traits<char>::length(TemporaryMarker),
                                &pid);
}

}  // namespace brackenfold
