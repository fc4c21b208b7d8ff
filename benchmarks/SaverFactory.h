#pragma once

#include "include/app/ISaver.h"

#include <dlfcn.h>

#include <stdexcept>

namespace bench {

// The plug-in's factory, from the module at path itself, as the program finds it. The module
// stays loaded until the end.
inline BuildSaverFunction saverFactory(const char* path)
{
    void* const module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        throw std::runtime_error(dlerror());
    }
    void* const symbol = dlsym(module, "BuildSaver");
    if (symbol == nullptr) {
        throw std::runtime_error(dlerror());
    }
    return reinterpret_cast<BuildSaverFunction>(symbol); // NOLINT: how dlsym is used
}

} // namespace bench
