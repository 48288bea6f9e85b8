/*
 * Names the calling thread for debuggers, through a system function that is looked up once at run
 * time and takes the name as UTF-16.
 */
#include "platform/threads/thread_name.h"

#include <string>

#include <windows.h>

namespace tavrinox {

void name_this_thread(std::string_view name)
{
    // Windows 10 1607 brought thread names; an older system simply has none.
    using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set_description = reinterpret_cast<SetThreadDescriptionFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (!set_description)
        return;
    // The first call measures, the second converts; given an explicit size, neither counts a
    // terminating zero, which `wide` supplies.
    const int length = MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), wide.data(), length);
    set_description(GetCurrentThread(), wide.c_str());
}

} // namespace tavrinox
