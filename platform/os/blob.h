#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/os/file.h"

namespace tavrinox::os {

// Immutable bytes that live in memory or in an open file. Copies and slices share them, so an image travels from
// its archive to the socket without being copied. Thread-safe.
class Blob {
public:
    Blob() = default;
    explicit Blob(std::string bytes);
    // Shares bytes in memory, together with whatever their owner keeps alive beside them.
    explicit Blob(std::shared_ptr<const std::string> bytes);

    // Takes the file as long as it is now. It stays readable when it is deleted or replaced.
    explicit Blob(File file);
    static Blob open(const Path& path) { return Blob(File::open(path)); }

    std::uint64_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    bool is_in_memory() const { return !file_; }

    // The file's modification time; nothing for bytes in memory.
    std::optional<std::chrono::system_clock::time_point> modified() const;

    // Both bounds are clamped to the size.
    Blob slice(std::uint64_t offset, std::uint64_t length = UINT64_MAX) const;

    // Returns the number of bytes copied, which is less than the buffer's size only at the end.
    // Throws RuntimeError when the file has shrunk.
    std::size_t read_at(std::uint64_t offset, std::span<char> buffer) const;

    // A copy of the first `length` bytes, by default of all.
    std::string read(std::uint64_t length = UINT64_MAX) const;

    // The same bytes in memory, which costs nothing when they are there already.
    Blob in_memory() const;

    // Only for a blob in memory; valid as long as the blob or a copy of it.
    std::string_view view() const&;
    std::string_view view() const&& = delete;

    // For a blob of a file: the file and where the blob begins in it, valid as long as the blob or a copy of it.
    struct FileRegion {
        const File& file;
        std::uint64_t offset;
    };
    std::optional<FileRegion> file_region() const;

private:
    std::shared_ptr<const std::string> bytes_;
    std::shared_ptr<const File> file_;
    std::uint64_t offset_ = 0;
    std::uint64_t size_ = 0;
};

} // namespace tavrinox::os
