#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "platform/containers/lru_map.h"
#include "platform/text/json.h"
#include "platform/threads/cache_gate.h"

namespace tavrinox {

// Keeps the most recently used image metadata for a fixed time from when it was read. Thread-safe.
// It keeps at most `capacity` entries and `max_bytes` of memory, as text::json_memory_bytes() counts it: a peer's
// metadata may be huge, and one larger than that is passed on but not kept.
class MetadataCache {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t default_max_bytes = std::size_t{64} << 20;

    MetadataCache(Clock::duration lifetime, std::size_t capacity, std::function<Clock::time_point()> now = Clock::now,
                  std::size_t max_bytes = default_max_bytes);

    // `load` runs on a miss, outside any lock. Nothing is kept when it throws.
    Json get(const std::string& key, const std::function<Json()>& load);
    // The same for a key that `locate` names, where that has to look the source up first.
    Json get(const std::function<std::string()>& locate, const std::function<Json()>& load);

    // Empties the cache and keeps it empty until resume(). No load begun before that is kept.
    void suspend();
    void resume() { gate_.open(); }

private:
    struct Entry {
        Clock::time_point expires;
        Json metadata;
        std::size_t bytes = 0;
    };

    // Under the mutex.
    void keep(const std::string& path, Entry entry);

    const Clock::duration lifetime_;
    const std::size_t max_bytes_;
    const std::function<Clock::time_point()> now_;
    CacheGate gate_;
    std::mutex mutex_;
    LruMap<Entry> entries_;
    std::size_t bytes_ = 0;
};

} // namespace tavrinox
