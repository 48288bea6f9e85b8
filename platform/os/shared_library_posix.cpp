#include "platform/os/shared_library.h"

#include <mutex>
#include <set>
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
    // Each library is marked once: the attachments that call this come by the thousand, and every dlopen() costs
    // a sanitizer's runtime memory that it never gives back.
    static std::mutex mutex;
    static std::set<std::string> kept;
    const std::lock_guard lock{mutex};
    for (std::string& name : names) {
        if (kept.contains(name))
            continue;
        // A library marked so stays loaded whatever dlclose() is called for it later.
        ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
        kept.insert(std::move(name));
    }
}

} // namespace tavrinox::os
