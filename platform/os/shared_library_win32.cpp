#include "platform/os/shared_library.h"

#include <windows.h>

#include "platform/errors.h"
#include "platform/os/wide_win32.h"

namespace tavrinox::os {

SharedLibrary::SharedLibrary(const Path& path)
    : handle_(::LoadLibraryW(path.c_str()))
{
    if (!handle_)
        throw RuntimeError(win32::narrow(path.native()) + ": " + win32::error_text(::GetLastError()));
}

void* SharedLibrary::address_of(const char* name) const
{
    void* address = reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
    if (!address)
        throw RuntimeError(std::string("Funktion nicht gefunden: ") + name);
    return address;
}

} // namespace tavrinox::os
