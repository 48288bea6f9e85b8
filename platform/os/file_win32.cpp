#include "platform/os/file.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include "platform/errors.h"
#include "platform/os/wide_win32.h"

namespace tavrinox::os {
namespace {

HANDLE handle_of(std::intptr_t handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

// Others may read, rename and delete an open file, as on POSIX; that is what replace_file relies on.
constexpr DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::intptr_t open_handle(const Path& path, DWORD access, DWORD disposition, SECURITY_ATTRIBUTES* security = nullptr,
                          DWORD flags = FILE_ATTRIBUTE_NORMAL)
{
    if (path.native().find(L'\0') != std::wstring::npos)
        win32::fail(win32::narrow(path.native()), ERROR_FILE_NOT_FOUND);
    const HANDLE handle = ::CreateFileW(path.c_str(), access, sharing, security, disposition, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        win32::fail_with_last_error(win32::narrow(path.native()));
    return reinterpret_cast<std::intptr_t>(handle);
}

BY_HANDLE_FILE_INFORMATION information_of(std::intptr_t handle)
{
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(handle_of(handle), &information))
        win32::fail_with_last_error("GetFileInformationByHandle");
    return information;
}

// The system's own calls, for files named relative to a folder's handle, which no Win32 call does: a Win32 call
// names a file by its full path, or makes one of the name first.
struct SystemCalls {
    using CreateFile = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                        ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
    using SetInformationFile = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);
    using StatusToError = ULONG(NTAPI*)(NTSTATUS);

    CreateFile create_file;
    SetInformationFile set_information_file;
    StatusToError error_of;
};

const SystemCalls& system_calls()
{
    static const SystemCalls calls = [] {
        const HMODULE system = ::GetModuleHandleW(L"ntdll.dll");
        const auto find = [&](const char* name) {
            return reinterpret_cast<void (*)()>(::GetProcAddress(system, name));
        };
        const SystemCalls found{reinterpret_cast<SystemCalls::CreateFile>(find("NtCreateFile")),
                                reinterpret_cast<SystemCalls::SetInformationFile>(find("NtSetInformationFile")),
                                reinterpret_cast<SystemCalls::StatusToError>(find("RtlNtStatusToDosError"))};
        if (!found.create_file || !found.set_information_file || !found.error_of)
            win32::fail_with_last_error("ntdll");
        return found;
    }();
    return calls;
}

// Opens or creates `name`, a single component, in the folder that `folder` holds open. `disposition` and
// `options` are those of NtCreateFile; the handle is synchronous, as those of CreateFileW are. Returns the
// system's error, if any.
unsigned long try_open_in(const File& folder, const Path& name, ACCESS_MASK access, ULONG disposition, ULONG options,
                          HANDLE& handle)
{
    require_single_name(name);
    const std::wstring& wide = name.native();
    if (wide.size() > 32'767)
        return ERROR_FILENAME_EXCED_RANGE;
    const auto bytes = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
    UNICODE_STRING text{bytes, bytes, const_cast<wchar_t*>(wide.c_str())};
    OBJECT_ATTRIBUTES attributes{};
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, handle_of(folder.native_handle()), nullptr);
    IO_STATUS_BLOCK status{};
    const NTSTATUS result =
        system_calls().create_file(&handle, access | SYNCHRONIZE, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL,
                                   sharing, disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    return result < 0 ? system_calls().error_of(result) : ERROR_SUCCESS;
}

std::intptr_t open_in(const File& folder, const Path& name, ACCESS_MASK access, ULONG disposition, ULONG options)
{
    HANDLE handle = nullptr;
    if (const unsigned long error = try_open_in(folder, name, access, disposition, options, handle))
        win32::fail(utf8_of(name), error);
    return reinterpret_cast<std::intptr_t>(handle);
}

// In units of 100 ns since 1601, which lies 11,644,473,600 s before 1970.
std::chrono::system_clock::time_point time_of(std::uint64_t ticks)
{
    const auto since_1601 = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>(ticks);
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        since_1601 - std::chrono::seconds(11'644'473'600)));
}

// The name that the system resolved the open handle to: links, junctions and mapped drives followed, the volume
// in the `\\?\` form, and each component as it is written on the disk.
Path final_path_of(HANDLE handle)
{
    constexpr DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetFinalPathNameByHandleW(handle, name.data(), static_cast<DWORD>(name.size()), flags);
        if (length == 0)
            win32::fail_with_last_error("GetFinalPathNameByHandle");
        if (length < name.size()) {
            name.resize(length);
            return Path(name);
        }
        name.resize(length);
    }
}

// The security identifier of the account this process runs as, in its text form.
std::wstring creating_account()
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        win32::fail_with_last_error("OpenProcessToken");
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<char> buffer(size);
    const BOOL found = ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    ::CloseHandle(token);
    wchar_t* text = nullptr;
    if (!found || !::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
        win32::fail_with_last_error("GetTokenInformation");
    std::wstring sid(text);
    ::LocalFree(text);
    return sid;
}

enum class Inheritance { none, to_contents };

// Full access for the local system, the administrators and the creating account; nothing for anyone else, and nothing
// inherited from the folder. A folder can hand the same rules on to what is created inside.
class OwnerOnlySecurity {
public:
    explicit OwnerOnlySecurity(Inheritance inheritance = Inheritance::none)
    {
        const std::wstring flags = inheritance == Inheritance::to_contents ? L"OICI" : L"";
        std::wstring rules = L"D:P";
        for (const std::wstring& account : {std::wstring(L"SY"), std::wstring(L"BA"), creating_account()})
            rules += L"(A;" + flags + L";FA;;;" + account + L")";
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(rules.c_str(), SDDL_REVISION_1, &descriptor_,
                                                                    nullptr))
            win32::fail_with_last_error("ConvertStringSecurityDescriptorToSecurityDescriptor");
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = descriptor_;
        attributes_.bInheritHandle = FALSE;
    }
    OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
    OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;
    ~OwnerOnlySecurity() { ::LocalFree(descriptor_); }

    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

    PACL access_list() const
    {
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL list = nullptr;
        if (!::GetSecurityDescriptorDacl(descriptor_, &present, &list, &defaulted))
            win32::fail_with_last_error("GetSecurityDescriptorDacl");
        return list;
    }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

} // namespace

File File::open(const Path& path)
{
    File file(open_handle(path, GENERIC_READ, OPEN_EXISTING, nullptr, FILE_FLAG_BACKUP_SEMANTICS));
    if (information_of(file.handle_).dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        win32::fail(win32::narrow(path.native()), ERROR_FILE_NOT_FOUND);
    return file;
}

File File::open_folder(const Path& path)
{
    File folder(open_handle(path, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                            OPEN_EXISTING, nullptr, FILE_FLAG_BACKUP_SEMANTICS));
    if (!(information_of(folder.handle_).dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        win32::fail(win32::narrow(path.native()), ERROR_PATH_NOT_FOUND);
    return folder;
}

File File::open_folder_in(const File& parent, const Path& name, FolderOpening opening)
{
    constexpr ACCESS_MASK access = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
    if (opening == FolderOpening::made_when_missing) {
        // Made first where nothing has the name, since a creation that followed a link to nowhere would make the
        // folder that it leads to.
        HANDLE made = nullptr;
        const unsigned long error =
            try_open_in(parent, name, access, FILE_CREATE, FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, made);
        if (error == ERROR_SUCCESS)
            return File(reinterpret_cast<std::intptr_t>(made));
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS)
            win32::fail(utf8_of(name), error);
        opening = FolderOpening::existing;
    }
    const bool is_followed = opening == FolderOpening::existing;
    File folder(open_in(parent, name, access, opening == FolderOpening::made_new ? FILE_CREATE : FILE_OPEN,
                        FILE_DIRECTORY_FILE | (is_followed ? 0 : FILE_OPEN_REPARSE_POINT)));
    // Opened itself, a junction or a link to a folder is no folder here.
    if (!is_followed && (information_of(folder.handle_).dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        win32::fail(utf8_of(name), ERROR_PATH_NOT_FOUND);
    return folder;
}

File File::create(const Path& path, Access access)
{
    if (access == Access::owner_only) {
        OwnerOnlySecurity security;
        return File(open_handle(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, security.attributes()));
    }
    return File(open_handle(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW));
}

File File::create_in(const File& folder, const Path& name)
{
    return File(open_in(folder, name, GENERIC_READ | GENERIC_WRITE, FILE_CREATE, FILE_NON_DIRECTORY_FILE));
}

File File::open_for_appending(const Path& path, Access access)
{
    if (access == Access::owner_only) {
        OwnerOnlySecurity security;
        return File(open_handle(path, FILE_APPEND_DATA, OPEN_ALWAYS, security.attributes()));
    }
    return File(open_handle(path, FILE_APPEND_DATA, OPEN_ALWAYS));
}

void create_private_folder(const Path& folder)
{
    OwnerOnlySecurity security{Inheritance::to_contents};
    if (::CreateDirectoryW(folder.c_str(), security.attributes()))
        return;
    if (::GetLastError() != ERROR_ALREADY_EXISTS)
        win32::fail_with_last_error(win32::narrow(folder.native()));
    // Also passed on to what the folder holds already.
    const DWORD result = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(folder.c_str()), SE_FILE_OBJECT,
                                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                                 nullptr, nullptr, security.access_list(), nullptr);
    if (result != ERROR_SUCCESS)
        win32::fail(win32::narrow(folder.native()), result);
}

File File::create_temporary()
{
    wchar_t folder[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    if (::GetTempPathW(MAX_PATH + 1, folder) == 0 || ::GetTempFileNameW(folder, L"tvx", 0, name) == 0)
        win32::fail_with_last_error("GetTempFileName");
    return File(open_handle(name, GENERIC_READ | GENERIC_WRITE, TRUNCATE_EXISTING, nullptr,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE));
}

File::~File()
{
    if (handle_ != no_handle)
        ::CloseHandle(handle_of(handle_));
}

std::uint64_t File::size() const
{
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle_of(handle_), &size))
        win32::fail_with_last_error("GetFileSizeEx");
    return static_cast<std::uint64_t>(size.QuadPart);
}

std::chrono::system_clock::time_point File::modified() const
{
    const FILETIME time = information_of(handle_).ftLastWriteTime;
    return time_of((std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
}

std::size_t File::read_at(std::uint64_t offset, std::span<char> buffer) const
{
    std::size_t total = 0;
    while (total < buffer.size()) {
        OVERLAPPED position{};
        const std::uint64_t at = offset + total;
        position.Offset = static_cast<DWORD>(at);
        position.OffsetHigh = static_cast<DWORD>(at >> 32);
        const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - total, 1 << 30));
        DWORD count = 0;
        if (!::ReadFile(handle_of(handle_), buffer.data() + total, wanted, &count, &position)) {
            if (::GetLastError() == ERROR_HANDLE_EOF)
                break;
            win32::fail_with_last_error("ReadFile");
        }
        if (count == 0)
            break;
        total += count;
    }
    return total;
}

void File::write(std::string_view bytes)
{
    while (!bytes.empty()) {
        const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 30));
        DWORD count = 0;
        if (!::WriteFile(handle_of(handle_), bytes.data(), wanted, &count, nullptr))
            win32::fail_with_last_error("WriteFile");
        bytes.remove_prefix(count);
    }
}

void File::flush()
{
    if (!::FlushFileBuffers(handle_of(handle_)))
        win32::fail_with_last_error("FlushFileBuffers");
}

Path File::location() const
{
    return final_path_of(handle_of(handle_));
}

Path location_of(const Path& path)
{
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder cannot be opened; reading its attributes needs no further right.
    const std::unique_ptr<void, decltype(&::CloseHandle)> opened(
        handle_of(open_handle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, nullptr, FILE_FLAG_BACKUP_SEMANTICS)),
        &::CloseHandle);
    return final_path_of(opened.get());
}

bool is_within(const Path& folder, const Path& location)
{
    std::wstring_view base = folder.native();
    const std::wstring_view inner = location.native();
    if (base.ends_with(L'\\'))
        base.remove_suffix(1);
    if (inner.size() < base.size() || (inner.size() > base.size() && inner[base.size()] != L'\\'))
        return false;
    const int length = static_cast<int>(base.size());
    return ::CompareStringOrdinal(inner.data(), length, base.data(), length, TRUE) == CSTR_EQUAL;
}

std::vector<FolderEntry> list_folder(const File& folder)
{
    std::vector<FolderEntry> entries;
    // Aligned as the entries are.
    std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t));
    const auto bytes = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
    // Each call goes on where the last one on this handle ended, the first starts over.
    for (auto kind = FileIdBothDirectoryRestartInfo;; kind = FileIdBothDirectoryInfo) {
        if (!::GetFileInformationByHandleEx(handle_of(folder.native_handle()), kind, buffer.data(), bytes)) {
            if (::GetLastError() == ERROR_NO_MORE_FILES)
                return entries;
            win32::fail_with_last_error("GetFileInformationByHandleEx");
        }
        const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data());
        for (;;) {
            const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") {
                const DWORD attributes = entry->FileAttributes;
                const auto entry_kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? FolderEntry::Kind::link
                    : (attributes & FILE_ATTRIBUTE_DIRECTORY)                       ? FolderEntry::Kind::folder
                                                                                    : FolderEntry::Kind::file;
                entries.push_back({utf8_of(Path(std::wstring(name))), entry_kind,
                                   time_of(static_cast<std::uint64_t>(entry->LastWriteTime.QuadPart))});
            }
            if (entry->NextEntryOffset == 0)
                break;
            entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(reinterpret_cast<const std::byte*>(entry)
                                                                   + entry->NextEntryOffset);
        }
    }
}

void move_into(const File& from_folder, const Path& from, const File& into, const Path& name)
{
    require_single_name(name);
    // A rename of an open handle, relative to the folder's handle, names the target by neither path. It goes to
    // the system itself: SetFileInformationByHandle() may make a full path of the name first, which Wine does.
    const std::unique_ptr<void, decltype(&::CloseHandle)> moved(
        handle_of(open_in(from_folder, from, DELETE, FILE_OPEN, FILE_OPEN_REPARSE_POINT)), &::CloseHandle);
    const std::wstring& wide = name.native();
    const std::size_t name_bytes = wide.size() * sizeof(wchar_t);
    std::vector<std::byte> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = handle_of(into.native_handle());
    rename->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(rename->FileName, wide.data(), name_bytes);
    // FILE_RENAME_INFO is laid out as the system's FILE_RENAME_INFORMATION.
    IO_STATUS_BLOCK status{};
    const NTSTATUS result =
        system_calls().set_information_file(moved.get(), &status, rename, static_cast<ULONG>(buffer.size()),
                                            static_cast<FILE_INFORMATION_CLASS>(FileRenameInformation));
    if (result < 0)
        win32::fail(utf8_of(name), system_calls().error_of(result));
}

void remove_in(const File& folder, const Path& name) noexcept
{
    try {
        // Opened itself, a link or junction is removed, never what it leads to.
        ::CloseHandle(
            handle_of(open_in(folder, name, DELETE, FILE_OPEN, FILE_OPEN_REPARSE_POINT | FILE_DELETE_ON_CLOSE)));
    } catch (const std::exception&) {
        // It stays.
    }
}

// This program's own handles let others delete and rename (see `sharing`), but a virus scanner, an indexer or a
// backup that has the target open without that right blocks the rename until it lets go, usually within
// moments. So a refused rename is tried again for a while before it counts as failed.
void replace_file(const Path& from, const Path& to)
{
    constexpr DWORD pause_ms = 50;
    constexpr int tries = 60;
    for (int attempt = 1;; ++attempt) {
        if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return;
        const DWORD error = ::GetLastError();
        if (attempt == tries || (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED))
            win32::fail(utf8_of(to), error);
        ::Sleep(pause_ms);
    }
}

} // namespace tavrinox::os
