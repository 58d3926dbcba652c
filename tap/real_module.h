// The module behind the tap: found, loaded with dlopen (RTLD_NOW |
// RTLD_LOCAL) and its eight exports resolved.
//
// Not thread-safe: Load is called from the host's Load, which the host makes
// on one thread before any other export; the pointers are read-only after.
#ifndef BRACKENFOLD_TAP_REAL_MODULE_H
#define BRACKENFOLD_TAP_REAL_MODULE_H

#include <string>

#include "brackenfold/host_interface.h"

namespace brackenfold_tap {

// The file named by BRACKENFOLD_TAP_MODULE when it is set and not empty,
// otherwise libbrackenfold.so in the folder of the tap's own file.
std::string RealModulePath();

class RealModule {
  public:
    RealModule() = default;
    // Unloads the module.
    ~RealModule();
    RealModule(const RealModule&) = delete;
    RealModule& operator=(const RealModule&) = delete;

    // Loads path and resolves every export. False with *error saying which
    // step failed, also when path is the library whose Load is own (the tap
    // itself); every pointer is then null and nothing stays loaded.
    bool Load(const std::string& path, BrackenfoldLoadFn own, std::string* error);
    bool Loaded() const { return handle_ != nullptr; }

    BrackenfoldLoadFn LoadFn = nullptr;
    BrackenfoldUnloadFn UnloadFn = nullptr;
    BrackenfoldOpenFn OpenFn = nullptr;
    BrackenfoldCloseFn CloseFn = nullptr;
    BrackenfoldReadFn ReadFn = nullptr;
    BrackenfoldWriteFn WriteFn = nullptr;
    BrackenfoldSeekFn SeekFn = nullptr;
    BrackenfoldIoctlFn IoctlFn = nullptr;

  private:
    void* handle_ = nullptr;
};

}  // namespace brackenfold_tap

#endif
