/*
 * Finds the module that the tap stands in front of, loads it and hands out its exports as function
 * pointers. RealModulePath picks the file; Load opens it, resolves the names one after another and
 * records the handle only when every step succeeded. The destructor closes that handle, after
 * which the pointers must not be called.
 */
#include "tap/real_module.h"

#include <dlfcn.h>
#include <link.h>
#include <stdint.h>
#include <stdlib.h>

namespace brackenfold_tap {

namespace {

// The file of the loaded object that holds this code, as the loader names
// it. dl_iterate_phdr rather than dladdr: it is in the C library itself on
// every glibc from 2.17 on.
int FindOwnFile(struct dl_phdr_info* info, size_t, void* data) {
    std::string* found = static_cast<std::string*>(data);
    const uintptr_t own = reinterpret_cast<uintptr_t>(&FindOwnFile);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD) continue;
        const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        if (own >= start && own < start + segment.p_memsz) {
            *found = info->dlpi_name != nullptr ? info->dlpi_name : "";
            // A nonzero result ends dl_iterate_phdr's walk, so later objects cannot overwrite the
            // name.
            return 1;
        }
    }
    return 0;
}

template <typename Function>
bool Resolve(void* handle, const char* name, Function* out, const std::string& path,
             std::string* error) {
    *out = reinterpret_cast<Function>(dlsym(handle, name));
    if (*out != nullptr) return true;
    *error = "the module " + path + " does not export " + name;
    return false;
}

}  // namespace

std::string RealModulePath() {
    const char* named = getenv("BRACKENFOLD_TAP_MODULE");
    if (named != nullptr && named[0] != '\0') return named;
    std::string own;
    dl_iterate_phdr(&FindOwnFile, &own);
    const size_t slash = own.rfind('/');
    // /opt/x/tap.so gives /opt/x/libbrackenfold.so, a name without a slash gives
    // ./libbrackenfold.so, and /tap.so, whose folder is empty, gives /libbrackenfold.so.
    const std::string folder = slash == std::string::npos ? "." : own.substr(0, slash);
    return (folder.empty() ? std::string() : folder) + "/libbrackenfold.so";
}

RealModule::~RealModule() {
    if (handle_ != nullptr) dlclose(handle_);
}

bool RealModule::Load(const std::string& path, BrackenfoldLoadFn own, std::string* error) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        *error = "cannot load the module " + path + ": " + (why != nullptr ? why : "unknown error");
        return false;
    }
    // The || chain stops at the first failure, so *error names that one. In the last test the
    // comma operator sets *error and yields true, which sends a module whose Load is own into the
    // same cleanup.
    if (!Resolve(handle, "Load", &LoadFn, path, error) ||
        !Resolve(handle, "Unload", &UnloadFn, path, error) ||
        !Resolve(handle, "Open", &OpenFn, path, error) ||
        !Resolve(handle, "Close", &CloseFn, path, error) ||
        !Resolve(handle, "Read", &ReadFn, path, error) ||
        !Resolve(handle, "Write", &WriteFn, path, error) ||
        !Resolve(handle, "Seek", &SeekFn, path, error) ||
        !Resolve(handle, "IOCTL", &IoctlFn, path, error) ||
        (LoadFn == own && (*error = "the module " + path + " is the tap itself", true))) {
        dlclose(handle);
        // Names resolved before the failure left pointers into a library that may now be unmapped.
        LoadFn = nullptr, UnloadFn = nullptr, OpenFn = nullptr, CloseFn = nullptr;
        ReadFn = nullptr, WriteFn = nullptr, SeekFn = nullptr, IoctlFn = nullptr;
        return false;
    }
    handle_ = handle;
    return true;
}

}  // namespace brackenfold_tap
