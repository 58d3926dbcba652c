/*
 * Opens a shared library, fills in its function pointers by name and hands out the object only
 * when all of them were found. A failure leaves its text in *error, and a library already opened
 * is closed through the destructor.
 */
#include "host/module_loader.h"

#include <dlfcn.h>

namespace brackenfold_host {

namespace {

template <typename Fn>
bool Resolve(void* handle, const char* name, Fn* out, std::string* error) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        *error =
            std::string("the library does not export ") + name + ": it is not a Brackenfold module";
        return false;
    }
    *out = reinterpret_cast<Fn>(symbol);
    return true;
}

}  // namespace

std::unique_ptr<LoadedModule> LoadedModule::FromFile(const std::string& path, std::string* error) {
    // RTLD_NOW makes an unresolved function fail here rather than in a later call; RTLD_LOCAL
    // keeps general names such as Open and Close from serving libraries loaded afterwards.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* message = dlerror();
        *error = message != nullptr ? message : "dlopen failed";
        return nullptr;
    }
    std::unique_ptr<LoadedModule> module(new LoadedModule);
    // Stored before the lookups, so that the early return below also closes the library.
    module->handle_ = handle;
    if (!Resolve(handle, "Load", &module->Load, error) ||
        !Resolve(handle, "Unload", &module->Unload, error) ||
        !Resolve(handle, "Open", &module->Open, error) ||
        !Resolve(handle, "Close", &module->Close, error) ||
        !Resolve(handle, "Read", &module->Read, error) ||
        !Resolve(handle, "Write", &module->Write, error) ||
        !Resolve(handle, "Seek", &module->Seek, error) ||
        !Resolve(handle, "IOCTL", &module->IOCTL, error)) {
        return nullptr;
    }
    return module;
}

LoadedModule::~LoadedModule() {
    if (handle_ != nullptr) dlclose(handle_);
}

}  // namespace brackenfold_host
