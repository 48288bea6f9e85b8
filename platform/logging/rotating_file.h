#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/os/file.h"

namespace tavrinox::logging {

// A file that is moved to numbered backups before it reaches its limit. Not thread-safe.
class RotatingFile {
public:
    RotatingFile(os::Path path, std::int64_t max_bytes, std::int64_t backup_count);

    // An entry is never split between two files.
    void append(std::string_view entry);

private:
    void rotate();
    os::Path backup(std::int64_t number) const;

    os::Path path_;
    std::int64_t max_bytes_;
    std::int64_t backup_count_;
    std::optional<os::File> file_;
};

} // namespace tavrinox::logging
