/*
 * Wraps `dlopen` and `dlsym`; `bind` turns a null symbol into an error.
 */
#include "base/shared_library.h"

#include <dlfcn.h>

namespace tarnvel {

Result<SharedLibrary> SharedLibrary::open(const std::string& file, std::string_view what) {
    // RTLD_NOW makes an unresolved function fail here, not at its first call.
    void* const handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        return fail("cannot load {}: {}", what, ::dlerror());
    }
    return SharedLibrary(handle, what);
}

void* SharedLibrary::find(const std::string& symbol) const {
    return ::dlsym(handle_, symbol.c_str());
}

} // namespace tarnvel
