#include "platform/os/shared_library.h"

#include <string>
#include <vector>

#include <dlfcn.h>
#include <link.h>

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

void keep_loaded_libraries()
{
    std::vector<std::string> names;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* found) {
            if (info->dlpi_name && *info->dlpi_name)
                static_cast<std::vector<std::string>*>(found)->emplace_back(info->dlpi_name);
            return 0;
        },
        &names);
    // A library marked so stays loaded whatever dlclose() is called for it later.
    for (const std::string& name : names)
        ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

} // namespace tavrinox::os
