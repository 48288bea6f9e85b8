#pragma once

#include <optional>
#include <string>
#include <string_view>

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

} // namespace tavrinox::os
