#include "platform/os/shared_library.h"

#include <dlfcn.h>

#include "platform/errors.h"

namespace tavrinox::os {

SharedLibrary::SharedLibrary(const Path& path)
    : handle_(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
{
    if (!handle_)
        throw RuntimeError(::dlerror());
}

void* SharedLibrary::address_of(const char* name) const
{
    void* address = ::dlsym(handle_, name);
    if (!address)
        throw RuntimeError(std::string("Funktion nicht gefunden: ") + name);
    return address;
}

} // namespace tavrinox::os
