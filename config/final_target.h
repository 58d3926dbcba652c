// Where the configuration file's name finally leads, following symbolic links
// only as the kernel's protected_symlinks rule allows, in every directory.
#ifndef BRACKENFOLD_CONFIG_FINAL_TARGET_H
#define BRACKENFOLD_CONFIG_FINAL_TARGET_H

#include <string>

#include "config/file_system.h"

namespace brackenfold {

// The file that path finally names: path itself unless it is a symbolic
// link, else where the chain of links ends, each relative link taken against
// the directory of the link that holds it (never normalised, so ".." means
// what the kernel makes of it). A name that does not exist, such as a
// dangling link's target, ends the chain.
//
// A link is followed only when it belongs to the process's effective user,
// to root, or to the owner of the directory that holds it; links among the
// directories of each path in the chain are held to the same rule, so that a
// link that another user planted in a directory they may write is never
// followed, whatever the directory's mode or the sysctl says.
//
// Returns false with *error set to an errno value when the chain cannot be
// followed: ELOOP after 40 links; EACCES for a link that the rule refuses,
// with *refusal (when given) saying which link, whose it is and whose its
// directory is.
bool ResolveFinalTarget(FileSystem& system, const std::string& path, std::string* target,
                        int* error, std::string* refusal = nullptr);

}  // namespace brackenfold

#endif
