#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tavrinox {

// A map of bounded size that forgets the least recently used key, and iterates from that one on. Not thread-safe.
template <typename Value>
class LruMap {
public:
    // `capacity` is at least 1.
    explicit LruMap(std::size_t capacity)
        : capacity_(capacity)
    {
    }
    LruMap(const LruMap&) = delete;
    LruMap& operator=(const LruMap&) = delete;

    // Counts as a use. Null when the key is unknown.
    Value* find(std::string_view key)
    {
        const auto known = by_key_.find(key);
        if (known == by_key_.end())
            return nullptr;
        entries_.splice(entries_.end(), entries_, known->second);
        return &known->second->second;
    }

    // Counts as a use, and adds a default value when the key is unknown.
    Value& operator[](std::string_view key)
    {
        if (Value* value = find(key))
            return *value;
        if (entries_.size() >= capacity_) {
            by_key_.erase(entries_.front().first);
            entries_.pop_front();
        }
        const auto entry = entries_.emplace(entries_.end(), key, Value{});
        by_key_.emplace(entry->first, entry);
        return entry->second;
    }

    void erase(std::string_view key)
    {
        if (const auto known = by_key_.find(key); known != by_key_.end()) {
            const auto entry = known->second;
            by_key_.erase(known);
            entries_.erase(entry);
        }
    }

    // Forgets the least recently used key. The map must not be empty.
    void pop_least_recent()
    {
        by_key_.erase(entries_.front().first);
        entries_.pop_front();
    }

    void clear()
    {
        by_key_.clear();
        entries_.clear();
    }

    std::size_t size() const { return entries_.size(); }
    std::size_t capacity() const { return capacity_; }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    using Entries = std::list<std::pair<const std::string, Value>>;

    const std::size_t capacity_;
    Entries entries_;
    std::unordered_map<std::string_view, typename Entries::iterator> by_key_;
};

} // namespace tavrinox
