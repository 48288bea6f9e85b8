// Answers of the remote installation, kept for a few seconds or minutes so that a repeated search,
// patient or image does not cross the network again. Thread-safe; no lock is held while a caller
// asks the remote side.
//
// What the answers take in memory is bounded too: to keep a new one, those that would expire first are forgotten,
// and an answer larger than the whole bound is not kept at all.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/text/json.h"

namespace tavrinox::remote_proxy {

class AnswerCache {
public:
    // Seconds since the epoch.
    using Clock = std::function<double()>;
    // Whole seconds by group name. A group that is not listed lives 60 seconds; 0 or less, not
    // beyond the instant of storing.
    using Lifetimes = std::map<std::string, long long, std::less<>>;

    // A peer's answer takes many times its size once parsed; this keeps a few of the largest that are taken.
    static constexpr std::size_t default_max_bytes = std::size_t{64} << 20;

    explicit AnswerCache(Lifetimes lifetimes, Clock clock = wall_clock, std::size_t max_bytes = default_max_bytes);

    // The group, ":" and the SHA-256 of the payload's canonical JSON, so that equal payloads meet.
    static std::string key(std::string_view group, const Json& payload);
    // Keys sorted, ", " and ": " between members, non-ASCII characters as they are.
    static std::string canonical_json(const Json& value);

    // A copy of the live answer. An answer is still served at the instant it expires.
    std::optional<Json> get(std::string_view group, const Json& payload);
    // Stores a copy, replacing what was stored under the same key. A null is not stored.
    void set(std::string_view group, const Json& payload, const Json& answer);

    std::size_t size() const;
    // What the kept answers take in memory, as text::json_memory_bytes() counts it.
    std::size_t bytes() const;
    static double wall_clock();

private:
    struct Entry {
        double expires;
        std::shared_ptr<const Json> answer;
        std::size_t bytes;
    };
    using Entries = std::unordered_map<std::string, Entry>;

    void sweep_expired(double now);
    void erase(Entries::iterator entry);

    const Lifetimes lifetimes_;
    const Clock clock_;
    const std::size_t max_bytes_;
    mutable std::mutex mutex_;
    Entries entries_;
    std::size_t bytes_ = 0;
    double next_sweep_ = 0;
};

} // namespace tavrinox::remote_proxy
