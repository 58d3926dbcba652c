// Where the configuration file's name finally leads, following symbolic links
// only as the kernel's protected_symlinks rule allows, in every directory,
// and reached by a walk of directory descriptors, so that what was judged is
// what is then read, written and renamed.
#ifndef BRACKENFOLD_CONFIG_FINAL_TARGET_H
#define BRACKENFOLD_CONFIG_FINAL_TARGET_H

#include <string>

#include "config/file_system.h"

namespace brackenfold {

// A directory held open (an O_PATH descriptor) and the name of the file in
// it that a path leads to. Every later step on the file goes through the
// descriptor and the name: a directory of the path renamed or swapped after
// the walk changes nothing, and the name is opened with O_NOFOLLOW. Owns the
// descriptor; movable, not copyable. Not for concurrent use.
class TargetFile {
  public:
    TargetFile() = default;
    ~TargetFile();
    TargetFile(TargetFile&& other) noexcept;
    TargetFile& operator=(TargetFile&& other) noexcept;
    TargetFile(const TargetFile&) = delete;
    TargetFile& operator=(const TargetFile&) = delete;

    // False when a directory on the way does not exist, so neither can the
    // file (a dangling link's target): readers find it missing, and a save
    // fails with ENOENT.
    bool Reachable() const { return directory_ >= 0; }
    // The directory's descriptor; -1 when not Reachable.
    int Directory() const { return directory_; }
    // The file's name in that directory: one component, never a slash.
    const std::string& Name() const { return name_; }
    // The path as text, for messages: the links to the file followed as
    // text, each relative one against the directory of the link that holds
    // it; links among the directories are not spelt out.
    const std::string& Path() const { return path_; }
    // The path of name beside the file (a kept copy, a journal), for messages.
    std::string Beside(const std::string& name) const;

  private:
    friend bool ResolveFinalTarget(FileSystem& system, const std::string& path, TargetFile* target,
                                   int* error, std::string* refusal);
    void Reset(FileSystem* system, int directory);

    FileSystem* system_ = nullptr;
    int directory_ = -1;
    std::string name_;
    std::string path_;
};

// Walks path from the working directory (or the root) one component at a
// time, each opened relative to the descriptor of the directory before it
// with O_NOFOLLOW. A symbolic link on the way, the last component included,
// is opened itself (O_PATH), judged by the owner of that very inode, read
// through that descriptor and its text walked in its place; a name that does
// not exist ends the walk (see TargetFile::Reachable).
//
// A link is followed only when it belongs to the process's effective user,
// to root, or to the owner of the directory that holds it, so that a link
// that another user planted in a directory they may write is never
// followed, whatever the directory's mode or the sysctl says.
//
// Returns false with *error set to an errno value when the walk cannot be
// made: ELOOP after 40 links; EACCES for a link that the rule refuses, with
// *refusal (when given) saying which link, whose it is and whose its
// directory is; ENOTDIR for a file on the way that is no directory; what
// opening a directory failed with.
bool ResolveFinalTarget(FileSystem& system, const std::string& path, TargetFile* target, int* error,
                        std::string* refusal = nullptr);

// True for a name that the module gives the copies it keeps and its own
// files: "<name>.unloadable-YYYYMMDD-HHMMSS", ".edited-..." and
// ".journal-unapplied-..." (each with an optional "-N"), "<name>.journal"
// and "<name>.tmp-<pid>-XXXXXX". Such a file is never a save's target.
bool IsModuleCopyName(const std::string& name);

}  // namespace brackenfold

#endif
