// File-system helpers of the stand-in host. Plain functions, safe on any thread
// (they touch only their arguments and the file system).
#ifndef BRACKENFOLD_HOST_HOST_FILES_H
#define BRACKENFOLD_HOST_HOST_FILES_H

#include <string>

namespace brackenfold_host {

// The process's current working directory; empty when it cannot be read.
std::string CurrentDirectory();
// path made absolute against base (itself absolute); absolute paths stay.
std::string AbsolutePath(const std::string& base, const std::string& path);
// The folder that holds path ("." for a bare name), without a trailing slash.
std::string DirectoryOf(const std::string& path);
// Reads the whole file; false (with *error set) when it cannot be read. A
// FIFO is read to its end, which may never come.
bool ReadWholeFile(const std::string& path, std::string* contents, std::string* error);
// Reads path as the module reads its configuration file: opened with
// O_NONBLOCK and O_NOCTTY and read only when it is a regular file, so it
// never blocks. False with *error set when it is missing, cannot be read, or
// is something else ("Brackenfold.xml is a FIFO, not a regular file: not read").
bool ReadRegularFile(const std::string& path, std::string* contents, std::string* error);
// Creates path and its missing parents; true when the directory then exists.
bool MakeDirectories(const std::string& path, std::string* error);

}  // namespace brackenfold_host

#endif
