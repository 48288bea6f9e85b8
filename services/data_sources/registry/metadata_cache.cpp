/*
 * Serves metadata from memory until it expires and otherwise loads it, without holding the mutex.
 * A ticket drawn before the key is located lets the gate turn away results that a suspend() has
 * overtaken; the caller still receives them. Two threads that miss the same key both load it, and
 * the later one replaces the entry.
 */
#include "services/data_sources/registry/metadata_cache.h"

#include <utility>

namespace tavrinox {

MetadataCache::MetadataCache(Clock::duration lifetime, std::size_t capacity, std::function<Clock::time_point()> now,
                             std::size_t max_bytes)
    : lifetime_(lifetime)
    , max_bytes_(max_bytes)
    , now_(std::move(now))
    , entries_(capacity)
{
}

Json MetadataCache::get(const std::string& key, const std::function<Json()>& load)
{
    return get([&] { return key; }, load);
}

Json MetadataCache::get(const std::function<std::string()>& locate, const std::function<Json()>& load)
{
    const CacheGate::Ticket ticket = gate_.ticket();
    const std::string path = locate();
    // Taken before the load, so a slow one uses up its own lifetime: of 60 seconds, a load of 5
    // leaves 55.
    const Clock::time_point now = now_();
    {
        const std::scoped_lock lock(mutex_);
        if (const Entry* entry = entries_.find(path); entry && entry->expires > now)
            return entry->metadata;
    }
    Json metadata = load();
    const std::size_t bytes = text::json_memory_bytes(metadata);
    if (bytes > max_bytes_)
        return metadata;
    gate_.pass(ticket, [&] {
        const std::scoped_lock lock(mutex_);
        keep(path, {now + lifetime_, metadata, bytes});
    });
    return metadata;
}

void MetadataCache::keep(const std::string& path, Entry entry)
{
    if (const Entry* earlier = entries_.find(path)) {
        bytes_ -= earlier->bytes;
        entries_.erase(path);
    }
    // With a maximum of 100 bytes, 40 and 50 held and 30 to add, dropping the 40 is enough. get()
    // has turned away larger entries, so an emptied cache has room.
    while (entries_.size() > 0 && (entries_.size() >= entries_.capacity() || bytes_ + entry.bytes > max_bytes_)) {
        bytes_ -= entries_.begin()->second.bytes;
        entries_.pop_least_recent();
    }
    bytes_ += entry.bytes;
    entries_[path] = std::move(entry);
}

void MetadataCache::suspend()
{
    // Closed before clearing, or a load finishing in between could refill the cache.
    gate_.close();
    const std::scoped_lock lock(mutex_);
    entries_.clear();
    bytes_ = 0;
}

} // namespace tavrinox
