#include "platform/os/shared_library.h"

#include <filesystem>

#include <windows.h>

#include "platform/errors.h"
#include "platform/os/wide_win32.h"

namespace tavrinox::os {

namespace {

// A library given with its folder (the speech library, Firebird's client) brings companion libraries that lie
// beside it: with an altered search path, Windows looks for them in that folder first. A bare name is searched
// for as usual.
HMODULE load(const Path& path)
{
    if (!path.has_parent_path())
        return ::LoadLibraryW(path.c_str());
    const Path absolute = std::filesystem::absolute(path).make_preferred();
    return ::LoadLibraryExW(absolute.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

} // namespace

SharedLibrary::SharedLibrary(const Path& path)
    : handle_(load(path))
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
