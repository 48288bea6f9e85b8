#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrinox::os {

using Path = std::filesystem::path;

// A path from UTF-8 text, and back. On Windows std::filesystem converts a std::string in the ANSI code page, and
// its string() throws for a name outside that page, so every UTF-8 name becomes a path here, and every path that
// is shown, logged or handed on as text leaves through utf8_of.
Path path_from_utf8(std::string_view text);
std::string utf8_of(const Path& path);

// How File::open_folder_in() comes by its folder.
enum class FolderOpening {
    // It exists; a link or junction of that name is followed.
    existing,
    // It exists and is a folder itself: a link or junction of that name counts as not found.
    existing_unlinked,
    // Made when it is missing; a link or junction of that name is followed.
    made_when_missing,
    // Made now, which fails when anything has that name, a link included: what is opened is the folder made.
    made_new,
};

enum class Access {
    standard,
    // Mode 0600; on Windows SYSTEM, Administrators and the creating account.
    owner_only,
};

// An open file, not inherited by child processes. The const members are thread-safe.
// Failures throw NotFoundError, PermissionError or RuntimeError.
class File {
public:
    // A folder, or anything else that is no regular file, counts as not found.
    static File open(const Path& path);

    // A folder, held open to be located (location()) and moved into (move_into()). NotFoundError for anything else.
    static File open_folder(const Path& path);

    // The folder `name`, a single component, in the folder that `parent` holds open, opened as open_folder()
    // opens one. Whatever the name of `parent` has come to mean since it was opened, this is a folder in it.
    static File open_folder_in(const File& parent, const Path& name, FolderOpening opening);

    // Fails when the file exists.
    static File create(const Path& path, Access access = Access::standard);

    // The new file `name`, a single component, in the folder that `folder` holds open, for writing and reading
    // back. Fails when anything has that name, a link included.
    static File create_in(const File& folder, const Path& name);

    // Creates the file when it is missing.
    static File open_for_appending(const Path& path, Access access = Access::standard);

    // A private file for writing and reading back, which disappears when it is closed.
    static File create_temporary();

    File(File&& other) noexcept
        : handle_(std::exchange(other.handle_, no_handle))
    {
    }
    File& operator=(File&& other) noexcept
    {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ~File();

    std::uint64_t size() const;
    std::chrono::system_clock::time_point modified() const;

    // Returns the number of bytes read, which is less than the buffer's size only at the end of the file.
    std::size_t read_at(std::uint64_t offset, std::span<char> buffer) const;

    void write(std::string_view bytes);

    // Returns when everything written is on the disk.
    void flush();

    // Where the open file lies, every link and junction on its way resolved: on Windows in the `\\?\` form of
    // its volume. It names the file that was opened, even when the name that opened it has been changed since.
    Path location() const;

    // The system's descriptor or handle, for handing the file to the kernel.
    std::intptr_t native_handle() const { return handle_; }

private:
    static constexpr std::intptr_t no_handle = -1;

    explicit File(std::intptr_t handle)
        : handle_(handle)
    {
    }

    std::intptr_t handle_;
};

// Creates `folder` and the parents that are missing. With Access::owner_only every folder that it creates is private
// from the start, and so is `folder` when it existed already: mode 0700, or on Windows the access of owner_only,
// which everything later created inside inherits.
void create_folders(const Path& folder, Access access = Access::standard);
// The one folder `folder`, whose parent exists, private as create_folders() makes it, whether it existed or not.
void create_private_folder(const Path& folder);

// Where the existing file or folder `path` lies, in the form of File::location(). NotFoundError when nothing is there.
Path location_of(const Path& path);

// Whether `location` is `folder` or lies below it, both in the form of File::location(). Letter case counts on
// Windows as its file systems count it: not at all.
bool is_within(const Path& folder, const Path& location);

// An entry of a folder, as list_folder() finds it.
struct FolderEntry {
    enum class Kind {
        file,
        folder,
        // A symbolic link, or on Windows any reparse point such as a junction, whatever it leads to.
        link,
    };
    std::string name; // UTF-8
    Kind kind;
    // Of the entry itself: a link's own time, not that of what it leads to.
    std::chrono::system_clock::time_point modified;
};

// What the folder that `folder` holds open contains, in no particular order, without "." and "..". An entry that
// disappears while it is listed may be left out.
std::vector<FolderEntry> list_folder(const File& folder);

// Moves the file or folder `from`, a single component in the folder that `from_folder` holds open, into the folder
// that `into` holds open as `name`, a single component, in one step, replacing a file of that name. It moves
// between the folders that were opened, whatever their names have come to mean since; a link that `from` itself
// is is moved, not followed.
void move_into(const File& from_folder, const Path& from, const File& into, const Path& name);

// Removes the file, link or empty folder `name`, a single component, from the folder that `folder` holds open: a
// link itself, never what it leads to. What cannot be removed stays. Never throws.
void remove_in(const File& folder, const Path& name) noexcept;

// Throws ValueError unless `name` is a single component that names an entry of a folder: no separator, no drive,
// neither "." nor "..".
void require_single_name(const Path& name);

// Renames `from` to `to` in one step, replacing a file of that name, and makes the change durable. On Windows a
// target that another program holds open without letting others delete it is waited for, up to three seconds.
void replace_file(const Path& from, const Path& to);

} // namespace tavrinox::os
