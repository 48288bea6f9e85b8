#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os/blob.h"

namespace tavrinox::os {

// Collects bytes of unknown total size: in memory while they are few, then in a temporary file.
class Spool {
public:
    // Throws as File does.
    void append(std::string_view bytes);

    // Call it once, at the end.
    Blob finish();

private:
    std::string bytes_;
    std::optional<File> file_;
};

// Holds many blobs until all of them have been collected: a blob in memory beyond a small size moves to one temporary
// file, so that collecting them holds no more memory than the largest one. A blob of a file stays as it is, up to a
// few dozen open files, and is copied to that file beyond. Used by one thread.
class BlobSpool {
public:
    // Throws as File does.
    void add(Blob content);

    // The blobs in the order in which they were added. Call it once, at the end.
    std::vector<Blob> finish();

private:
    std::vector<Blob> blobs_;
    // Where each blob that moved to the file lies in it, by its place in `blobs_`.
    std::vector<std::pair<std::size_t, std::pair<std::uint64_t, std::uint64_t>>> spooled_;
    std::optional<File> file_;
    std::uint64_t file_size_ = 0;
    std::size_t open_files_ = 0;
};

} // namespace tavrinox::os
