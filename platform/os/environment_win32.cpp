#include "platform/os/environment.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <winsock2.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <iphlpapi.h>
#include <shellapi.h>
#include <shlobj.h>
#include <ws2tcpip.h>

#include "platform/os/wide_win32.h"

namespace tavrinox::os {
namespace {

using win32::narrow;
using win32::widen;

std::mutex environment_mutex;

// The console's output code page before `start_process` set UTF-8; 0 when there is nothing to give back.
UINT original_output_code_page = 0;

void restore_console()
{
    if (original_output_code_page != 0)
        ::SetConsoleOutputCP(original_output_code_page);
}

// Set by the first redirection of the standard streams; -1 when there was nothing to keep.
bool is_redirected = false;
int original_stderr = -1;

void append_address(std::vector<std::string>& addresses, const sockaddr* address)
{
    if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6))
        return;
    const int size = address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    char text[NI_MAXHOST];
    if (::getnameinfo(address, size, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
        addresses.emplace_back(text);
}

std::string computer_name(COMPUTER_NAME_FORMAT format)
{
    DWORD size = 0;
    ::GetComputerNameExW(format, nullptr, &size);
    std::wstring name(size, L'\0');
    if (!::GetComputerNameExW(format, name.data(), &size))
        win32::fail_with_last_error("GetComputerNameEx");
    name.resize(size);
    return narrow(name);
}

} // namespace

std::optional<std::string> get_environment(const std::string& name)
{
    const std::scoped_lock lock(environment_mutex);
    const std::wstring wide_name = widen(name);
    DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0)
        return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
    std::wstring value(size, L'\0');
    size = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
    value.resize(size);
    return narrow(value);
}

void set_environment(const std::string& name, const std::string& value)
{
    const std::scoped_lock lock(environment_mutex);
    // Both: the system's block for child processes, and the C library's copy for the libraries that read it.
    ::SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
    ::_wputenv_s(widen(name).c_str(), widen(value).c_str());
}

std::vector<std::string> start_process(int, char**)
{
    // The words as the system has them, in UTF-16: the char form would be in the local code page.
    int count = 0;
    wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> result;
    for (int i = 0; i < count; ++i)
        result.push_back(narrow(words[i]));
    ::LocalFree(static_cast<HLOCAL>(words));

    // The console belongs to the window that the administrator typed the command in, and outlives this process.
    if (const UINT code_page = ::GetConsoleOutputCP(); code_page != 0 && code_page != CP_UTF8) {
        original_output_code_page = code_page;
        ::SetConsoleOutputCP(CP_UTF8);
        std::atexit(restore_console);
    }
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
    return result;
}

void end_process_at_once(int exit_code)
{
    std::fflush(nullptr);
    restore_console();
    std::_Exit(exit_code);
}

std::string console_text_to_utf8(std::string_view bytes)
{
    if (bytes.empty())
        return {};
    // A child that run_process starts has a console of its own, without a window, whatever this process has:
    // a new console shows the OEM code page.
    const UINT code_page = ::GetOEMCP();
    const int length = static_cast<int>(bytes.size());
    const int size = ::MultiByteToWideChar(code_page, 0, bytes.data(), length, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(code_page, 0, bytes.data(), length, wide.data(), size);
    return narrow(wide);
}

void use_utf8_character_type() { }

Path executable_path()
{
    std::wstring path(MAX_PATH, L'\0');
    while (true) {
        const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            win32::fail_with_last_error("GetModuleFileName");
        if (length < path.size()) {
            path.resize(length);
            return Path(path);
        }
        path.resize(path.size() * 2);
    }
}

Path default_program_data()
{
    wchar_t* folder = nullptr;
    if (::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder) != S_OK) {
        ::CoTaskMemFree(folder);
        return Path(L"C:\\ProgramData");
    }
    Path path(folder);
    ::CoTaskMemFree(folder);
    return path;
}

std::string host_name()
{
    return computer_name(ComputerNameDnsHostname);
}

std::uint64_t physical_memory()
{
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status))
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "GlobalMemoryStatusEx");
    return status.ullTotalPhys;
}

std::string fully_qualified_host_name()
{
    const std::string name = computer_name(ComputerNameDnsFullyQualified);
    return name.find('.') == std::string::npos ? host_name() : name;
}

std::vector<std::string> resolve_host(const std::string& host)
{
    std::vector<std::string> addresses;
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOW* list = nullptr;
    if (::GetAddrInfoW(widen(host).c_str(), nullptr, &hints, &list) != 0)
        return addresses;
    for (const ADDRINFOW* entry = list; entry; entry = entry->ai_next)
        append_address(addresses, entry->ai_addr);
    ::FreeAddrInfoW(list);
    return addresses;
}

std::vector<std::string> interface_addresses()
{
    std::vector<std::string> addresses;
    ULONG size = 16 * 1024;
    std::vector<char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        result = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                                        reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (result != NO_ERROR)
        return addresses;
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter; adapter = adapter->Next)
        for (auto* address = adapter->FirstUnicastAddress; address; address = address->Next)
            append_address(addresses, address->Address.lpSockaddr);
    return addresses;
}

bool is_elevated()
{
    // Looked up at run time: where the shell's library or the function is missing, the answer is no.
    HMODULE shell = ::LoadLibraryW(L"shell32.dll");
    if (!shell)
        return false;
    using IsUserAnAdminFunction = BOOL(WINAPI*)();
    const auto is_user_an_admin =
        reinterpret_cast<IsUserAnAdminFunction>(reinterpret_cast<void (*)()>(::GetProcAddress(shell, "IsUserAnAdmin")));
    return is_user_an_admin && is_user_an_admin();
}

void redirect_standard_streams(const Path& path)
{
    const HANDLE file =
        ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        win32::fail_with_last_error(narrow(path.native()));
    // In text mode, so that the C library writes each line end as CR LF.
    const int descriptor = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_APPEND | _O_TEXT);
    if (descriptor < 0) {
        ::CloseHandle(file);
        throw std::runtime_error("_open_osfhandle");
    }
    std::fflush(nullptr);
    if (!is_redirected) {
        original_stderr = ::_dup(2);
        is_redirected = true;
    }
    ::_dup2(descriptor, 1);
    ::_dup2(descriptor, 2);
    ::_close(descriptor);
    ::SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(1)));
    ::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(2)));
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    // The C library would buffer standard error into a file, so that its lines came late and out of order.
    std::setvbuf(stderr, nullptr, _IONBF, 0);
}

namespace {

// Whether `descriptor` is a console; then the text has gone there as wide characters.
bool wrote_to_console(int descriptor, std::string_view text)
{
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor));
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr || !::GetConsoleMode(handle, &mode))
        return false;
    const std::wstring wide = widen(text);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
        DWORD written = 0;
        const auto size = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 16384));
        if (!::WriteConsoleW(handle, rest.data(), size, &written, nullptr) || written == 0)
            break;
        rest.remove_prefix(written);
    }
    return true;
}

void write_text(int descriptor, std::string_view text)
{
    std::fflush(stderr);
    if (wrote_to_console(descriptor, text))
        return;
    while (!text.empty()) {
        const int written =
            ::_write(descriptor, text.data(), static_cast<unsigned>(std::min<std::size_t>(text.size(), 65536)));
        if (written <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

} // namespace

bool standard_streams_are_redirected()
{
    return is_redirected;
}

void write_to_original_stderr(std::string_view text)
{
    const int descriptor = is_redirected ? original_stderr : 2;
    if (descriptor >= 0)
        write_text(descriptor, text);
}

void write_to_stderr(std::string_view text)
{
    write_text(2, text);
}

} // namespace tavrinox::os
