#include "platform/os/shared_library.h"

#include <filesystem>

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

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

void keep_loaded_libraries()
{
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return;
    MODULEENTRY32W module{};
    module.dwSize = sizeof module;
    for (BOOL more = ::Module32FirstW(snapshot, &module); more; more = ::Module32NextW(snapshot, &module)) {
        // A pinned module stays loaded whatever FreeLibrary() is called for it later.
        HMODULE pinned = nullptr;
        ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                             reinterpret_cast<LPCWSTR>(module.hModule), &pinned);
    }
    ::CloseHandle(snapshot);
}

} // namespace tavrinox::os
