#pragma once

#include <filesystem>

#include "platform/crypto/random.h"

namespace tavrinox {

// An empty folder that is removed with its content at the end of a test.
class TemporaryFolder {
public:
    TemporaryFolder() { std::filesystem::create_directories(path_); }
    TemporaryFolder(const TemporaryFolder&) = delete;
    ~TemporaryFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_ = std::filesystem::temp_directory_path() / ("tavrinox-" + crypto::random_uuid());
};

} // namespace tavrinox
