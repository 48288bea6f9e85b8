#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/os/file.h"
#include "platform/threads/cache_gate.h"
#include "services/data_sources/registry/source_set.h"

namespace tavrinox {

// Keeps the newest of the thumbnails that sources mark as cacheable in one folder, each named by the
// SHA-256 of its key, at most `max_files` of them and `max_bytes` together. Trouble with the folder is logged and
// never fails a request. Thread-safe.
class ThumbnailCache {
public:
    // Creates the folder; throws when it cannot. Only one cache may use a folder.
    ThumbnailCache(os::Path folder, std::size_t max_files, std::uint64_t max_bytes);

    // `route` finds the source and its path. Its errors and the source's pass. A thumbnail of a source that is
    // larger than DATA_SOURCE_THUMBNAIL_MAX_BYTES or no image that can be decoded is logged, neither kept nor
    // answered, and is NotFoundError, as none.
    ImageResult get(const std::function<Routed()>& route);

    // Empties the cache and keeps it empty until resume(). No thumbnail asked for before that is kept.
    void suspend();
    void resume() { gate_.open(); }

private:
    os::Path file_of(const std::string& key) const;
    std::optional<ImageResult> find(CacheGate::Ticket ticket, const std::string& key) const;
    void store(CacheGate::Ticket ticket, const std::string& key, std::string_view bytes) const;
    void trim_to(std::size_t max_files, std::uint64_t max_bytes) const;

    const os::Path folder_;
    const std::size_t max_files_;
    const std::uint64_t max_bytes_;
    CacheGate gate_;
};

} // namespace tavrinox
