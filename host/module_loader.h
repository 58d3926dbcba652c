// Loads a Brackenfold module through dlopen and resolves its eight exports.
#ifndef BRACKENFOLD_HOST_MODULE_LOADER_H
#define BRACKENFOLD_HOST_MODULE_LOADER_H

#include <memory>
#include <string>

#include "brackenfold/host_interface.h"

namespace brackenfold_host {

// Owns one dlopen handle; the destructor unloads the library. Not copyable.
// The export pointers stay valid for the object's lifetime.
class LoadedModule {
  public:
    // Loads path and resolves every export. On failure returns null and sets
    // *error to the dlopen message or to the name of the missing export.
    static std::unique_ptr<LoadedModule> FromFile(const std::string& path, std::string* error);
    ~LoadedModule();
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    BrackenfoldLoadFn Load = nullptr;
    BrackenfoldUnloadFn Unload = nullptr;
    BrackenfoldOpenFn Open = nullptr;
    BrackenfoldCloseFn Close = nullptr;
    BrackenfoldReadFn Read = nullptr;
    BrackenfoldWriteFn Write = nullptr;
    BrackenfoldSeekFn Seek = nullptr;
    BrackenfoldIoctlFn IOCTL = nullptr;

  private:
    LoadedModule() = default;
    void* handle_ = nullptr;
};

}  // namespace brackenfold_host

#endif
