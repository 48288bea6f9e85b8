#include "services/data_sources/registry/metadata_cache.h"

#include <utility>

namespace tavrinox {

MetadataCache::MetadataCache(Clock::duration lifetime, std::size_t capacity, std::function<Clock::time_point()> now)
    : lifetime_(lifetime)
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
    const Clock::time_point now = now_();
    {
        const std::scoped_lock lock(mutex_);
        if (const Entry* entry = entries_.find(path); entry && entry->expires > now)
            return entry->metadata;
    }
    Json metadata = load();
    gate_.pass(ticket, [&] {
        const std::scoped_lock lock(mutex_);
        entries_[path] = {now + lifetime_, metadata};
    });
    return metadata;
}

void MetadataCache::suspend()
{
    gate_.close();
    const std::scoped_lock lock(mutex_);
    entries_.clear();
}

} // namespace tavrinox
