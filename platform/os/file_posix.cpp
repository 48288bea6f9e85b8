/*
 * Implements files and folders on POSIX descriptors, with failed system calls turned into
 * exceptions by way of errno. A File owns its descriptor and closes it in the destructor, so a
 * check that throws after opening leaks nothing. The functions that take an open folder resolve a
 * single name against its descriptor, so renaming that folder meanwhile does not lead them
 * elsewhere. Descriptors are opened close-on-exec, which keeps them out of programs that this
 * process starts.
 */
#include "platform/os/file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors.h"

namespace tavrinox::os {
namespace {

// The default argument reads errno at the call, before formatting the message can change it; a
// caller must therefore let no other system call come between the failure and this.
[[noreturn]] void fail(std::string_view subject, int code = errno)
{
    const auto message = fmt::format("{}: {}", std::generic_category().message(code), subject);
    if (code == ENOENT || code == ENOTDIR || code == ENAMETOOLONG)
        throw NotFoundError(message);
    if (code == EACCES || code == EPERM)
        throw PermissionError(message);
    throw RuntimeError(message);
}

int open_descriptor(const Path& path, int flags, mode_t mode = 0666)
{
    // c_str() ends at the first NUL, so "a\0b" would open "a", a different file.
    if (path.native().find('\0') != std::string::npos)
        fail(path.c_str(), ENOENT);
    const int descriptor = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (descriptor < 0)
        fail(path.native());
    return descriptor;
}

int descriptor_of(const File& file)
{
    return static_cast<int>(file.native_handle());
}

std::chrono::system_clock::time_point time_of(const timespec& time)
{
    return std::chrono::system_clock::from_time_t(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
}

struct stat status_of(std::intptr_t handle)
{
    struct stat status{};
    if (::fstat(static_cast<int>(handle), &status) != 0)
        fail("fstat");
    return status;
}

} // namespace

File File::open(const Path& path)
{
    // Without O_NONBLOCK, opening a pipe would wait for its writer.
    File file(open_descriptor(path, O_RDONLY | O_NONBLOCK));
    // Folders, pipes and devices count as not found; throwing here closes the descriptor through
    // `file`.
    if (!S_ISREG(status_of(file.handle_).st_mode))
        fail(path.native(), ENOENT);
    return file;
}

File File::open_folder(const Path& path)
{
    return File(open_descriptor(path, O_RDONLY | O_DIRECTORY));
}

File File::open_folder_in(const File& parent, const Path& name, FolderOpening opening)
{
    require_single_name(name);
    const bool is_made = opening == FolderOpening::made_when_missing || opening == FolderOpening::made_new;
    // With made_when_missing an existing name is accepted here, and O_DIRECTORY below then decides
    // whether it is a folder. With made_new it is an error.
    if (is_made && ::mkdirat(descriptor_of(parent), name.c_str(), 0777) != 0
        && (errno != EEXIST || opening == FolderOpening::made_new))
        fail(name.native());
    const bool follows = opening == FolderOpening::existing || opening == FolderOpening::made_when_missing;
    const int descriptor =
        ::openat(descriptor_of(parent), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follows ? 0 : O_NOFOLLOW));
    // O_NOFOLLOW can report a link as ELOOP, which fail() would make a RuntimeError; as ENOENT it
    // becomes a NotFoundError.
    if (descriptor < 0)
        fail(name.native(), errno == ELOOP ? ENOENT : errno);
    return File(descriptor);
}

File File::create(const Path& path, Access access)
{
    // O_EXCL makes an existing name fail, even a link to nowhere. The process's umask can take
    // further rights from the mode.
    return File(open_descriptor(path, O_RDWR | O_CREAT | O_EXCL, access == Access::owner_only ? 0600 : 0666));
}

File File::create_in(const File& folder, const Path& name)
{
    require_single_name(name);
    const int descriptor =
        ::openat(descriptor_of(folder), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (descriptor < 0)
        fail(name.native());
    return File(descriptor);
}

File File::open_for_appending(const Path& path, Access access)
{
    // The mode counts only when this call creates the file; an existing one keeps its rights.
    // O_APPEND puts each write at the current end, even when others append too.
    return File(open_descriptor(path, O_WRONLY | O_CREAT | O_APPEND, access == Access::owner_only ? 0600 : 0666));
}

void create_private_folder(const Path& folder)
{
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        fail(folder.native());
    // mkdir leaves an existing folder's rights as they are, so they are set here in either case.
    if (::chmod(folder.c_str(), 0700) != 0)
        fail(folder.native());
}

File File::create_temporary()
{
    std::string name = std::filesystem::temp_directory_path() / "tavrinox-XXXXXX";
    // mkostemp writes the chosen name over the X's, so `name` must be writable. Once unlinked, the
    // file has no name, and its storage goes when the last descriptor closes.
    const int descriptor = ::mkostemp(name.data(), O_CLOEXEC);
    if (descriptor < 0)
        fail(name);
    ::unlink(name.c_str());
    return File(descriptor);
}

File::~File()
{
    if (handle_ != no_handle)
        ::close(static_cast<int>(handle_));
}

std::uint64_t File::size() const
{
    return static_cast<std::uint64_t>(status_of(handle_).st_size);
}

std::chrono::system_clock::time_point File::modified() const
{
    return time_of(status_of(handle_).st_mtim);
}

// Leaves the file position alone and returns less than the buffer's size only at the end of the
// file: with 10 bytes, offset 6 and a buffer of 8, the first pread gives 4, the second 0, and the
// result is 4.
std::size_t File::read_at(std::uint64_t offset, std::span<char> buffer) const
{
    std::size_t total = 0;
    while (total < buffer.size()) {
        const auto count = ::pread(static_cast<int>(handle_), buffer.data() + total, buffer.size() - total,
                                   static_cast<off_t>(offset + total));
        if (count == 0)
            break;
        if (count > 0)
            total += static_cast<std::size_t>(count);
        else if (errno != EINTR)
            fail("read");
    }
    return total;
}

void File::write(std::string_view bytes)
{
    // One call may take only part of the bytes; the rest goes into the next. After an exception,
    // some may already be written.
    while (!bytes.empty()) {
        const auto count = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
        if (count >= 0)
            bytes.remove_prefix(static_cast<std::size_t>(count));
        else if (errno != EINTR)
            fail("write");
    }
}

void File::flush()
{
    if (::fsync(static_cast<int>(handle_)) != 0)
        fail("fsync");
}

Path File::location() const
{
    // The kernel keeps the name of what a descriptor opened, with every link resolved.
    const std::string link = fmt::format("/proc/self/fd/{}", handle_);
    std::string target(PATH_MAX, '\0');
    const auto length = ::readlink(link.c_str(), target.data(), target.size());
    if (length < 0)
        fail(link);
    // readlink cuts a long target without an error and adds no NUL, so a completely filled buffer
    // may hold only part of the name.
    if (static_cast<std::size_t>(length) >= target.size())
        fail(link, ENAMETOOLONG);
    target.resize(static_cast<std::size_t>(length));
    return target;
}

Path location_of(const Path& path)
{
    if (path.native().find('\0') != std::string::npos)
        fail(path.c_str(), ENOENT);
    // Given a null buffer, realpath allocates the result with malloc, hence std::free. Each
    // component has to exist.
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved)
        fail(path.native());
    return Path(resolved.get());
}

// Compares text only, so both paths should come resolved, as from location_of(). "/a/b" holds
// "/a/b" and "/a/b/c" but not "/a/bc", where 'c' stands in place of the slash. The root "/"
// becomes empty and holds every absolute path.
bool is_within(const Path& folder, const Path& location)
{
    std::string_view base = folder.native();
    const std::string_view inner = location.native();
    if (base.ends_with('/'))
        base.remove_suffix(1);
    return inner.starts_with(base) && (inner.size() == base.size() || inner[base.size()] == '/');
}

std::vector<FolderEntry> list_folder(const File& folder)
{
    // The stream gets a descriptor of its own to close, which shares the position of the folder's: it starts over.
    const int listed = ::fcntl(descriptor_of(folder), F_DUPFD_CLOEXEC, 0);
    if (listed < 0)
        fail("fcntl");
    const auto close = [](DIR* stream) { ::closedir(stream); };
    const std::unique_ptr<DIR, decltype(close)> stream(::fdopendir(listed), close);
    if (!stream) {
        ::close(listed);
        fail("fdopendir");
    }
    ::rewinddir(stream.get());
    std::vector<FolderEntry> entries;
    // readdir returns null both at the end and on an error; only errno tells them apart. It is
    // cleared before each call because a failed fstatat in the body may have set it.
    for (errno = 0; const dirent* entry = ::readdir(stream.get()); errno = 0) {
        const std::string_view name = entry->d_name;
        struct stat status{};
        // An entry that cannot be examined, such as one deleted since it was read, is left out.
        // Links are not followed, so kind and time are the link's own.
        if (name == "." || name == ".."
            || ::fstatat(descriptor_of(folder), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const auto kind = S_ISLNK(status.st_mode) ? FolderEntry::Kind::link
            : S_ISDIR(status.st_mode)             ? FolderEntry::Kind::folder
                                                  : FolderEntry::Kind::file;
        entries.push_back({std::string{name}, kind, time_of(status.st_mtim)});
    }
    if (errno != 0)
        fail("readdir");
    return entries;
}

void move_into(const File& from_folder, const Path& from, const File& into, const Path& name)
{
    require_single_name(from);
    require_single_name(name);
    // Replaces an existing file of that name in one step; a move between file systems fails.
    if (::renameat(descriptor_of(from_folder), from.c_str(), descriptor_of(into), name.c_str()) != 0)
        fail(name.native());
    // Not every file system can flush a folder, and the move has happened either way.
    ::fsync(descriptor_of(into));
}

void remove_in(const File& folder, const Path& name) noexcept
{
    try {
        require_single_name(name);
    } catch (const ValueError&) {
        return;
    }
    // On Linux, unlinkat refuses a folder with EISDIR; the second call removes it only if it is
    // empty. Other failures are ignored.
    if (::unlinkat(descriptor_of(folder), name.c_str(), 0) != 0 && errno == EISDIR)
        ::unlinkat(descriptor_of(folder), name.c_str(), AT_REMOVEDIR);
}

void replace_file(const Path& from, const Path& to)
{
    if (::rename(from.c_str(), to.c_str()) != 0)
        fail(to.native());

    // Not every file system can flush a folder, and the rename has happened either way.
    const int folder = ::open((to.parent_path() / ".").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
}

} // namespace tavrinox::os
