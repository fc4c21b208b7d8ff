#include "kit/KeepLoaded.h"

#include <dlfcn.h>

namespace kit {

void keepLoaded(const void* address)
{
    Dl_info library{};
    if (dladdr(address, &library) != 0 && library.dli_fname != nullptr) {
        // Never closed: the reference is what keeps it.
        static_cast<void>(dlopen(library.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE));
    }
}

void keepThisLibraryLoaded()
{
    keepLoaded(reinterpret_cast<const void*>(&keepThisLibraryLoaded));
}

} // namespace kit
