#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "platform/os/file.h"
#include "platform/threads/cache_gate.h"
#include "services/data_sources/registry/source_set.h"

namespace tavrinox {

// Keeps the newest of the thumbnails that sources mark as cacheable in one folder, each named by the
// SHA-256 of its key. Trouble with the folder is logged and never fails a request. Thread-safe.
class ThumbnailCache {
public:
    // Creates the folder; throws when it cannot. Only one cache may use a folder.
    ThumbnailCache(os::Path folder, std::size_t max_files);

    // `route` finds the source and its path. Its errors and the source's pass.
    ImageResult get(const std::function<Routed()>& route);

    // Empties the cache and keeps it empty until resume(). No thumbnail asked for before that is kept.
    void suspend();
    void resume() { gate_.open(); }

private:
    os::Path file_of(const std::string& key) const;
    std::optional<ImageResult> find(CacheGate::Ticket ticket, const std::string& key) const;
    void store(CacheGate::Ticket ticket, const std::string& key, std::string_view bytes) const;
    void trim_to(std::size_t max_files) const;

    const os::Path folder_;
    const std::size_t max_files_;
    CacheGate gate_;
};

} // namespace tavrinox
