#pragma once

#include <vector>

#include "platform/os/file.h"
#include "services/data_sources/registry/source_entries.h"

namespace tavrinox {

// Knows from which settings the cached thumbnails stem. It is kept in a file because they outlive
// the program, while config.json can be edited when that is stopped. Not thread-safe.
class ArchiveStamp {
public:
    explicit ArchiveStamp(os::Path file);

    // Whether a recorded entry is changed or missing in `entries`. Further entries change nothing.
    bool is_outdated_by(const std::vector<SourceEntry>& entries) const;
    // A file that cannot be written is logged.
    void record(const std::vector<SourceEntry>& entries);

private:
    os::Path file_;
    std::vector<std::string> digests_;
};

} // namespace tavrinox
