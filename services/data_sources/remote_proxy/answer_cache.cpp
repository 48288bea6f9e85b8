/*
 * Keeps answers in memory per group and request, for the lifetime of the group and within a byte
 * limit. get() and set() build the same key from the canonical form of the payload. set() sweeps
 * expired entries, removes the earlier answer under its key and evicts others until the new one
 * fits. Both work on the entries under mutex_, and removals go through erase(), which keeps bytes_
 * equal to the sum of what is stored.
 */
#include "services/data_sources/remote_proxy/answer_cache.h"

#include <algorithm>
#include <vector>

#include "platform/crypto/digest.h"

namespace tavrinox::remote_proxy {

namespace {

constexpr long long default_lifetime = 60;
// Entries whose key is never asked again would otherwise stay until the next reload.
constexpr double sweep_interval = 60;

// Writes objects with sorted names at each depth, so that payloads differing just in member order
// get one key: {"b": 1, "a": [2, 3]} becomes {"a": [2, 3], "b": 1}. Array order counts and is
// kept.
void write_canonical(const Json& value, std::string& out)
{
    if (value.is_object()) {
        std::vector<std::string_view> names;
        for (const auto& [name, member] : value.items())
            names.push_back(name);
        std::sort(names.begin(), names.end());
        out += '{';
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0)
                out += ", ";
            // With `replace`, invalid UTF-8 turns into a replacement character; the default
            // handler would throw.
            out += Json(names[i]).dump(-1, ' ', false, Json::error_handler_t::replace);
            out += ": ";
            write_canonical(value.find(names[i]).value(), out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i > 0)
                out += ", ";
            write_canonical(value[i], out);
        }
        out += ']';
    } else {
        out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

} // namespace

AnswerCache::AnswerCache(Lifetimes lifetimes, Clock clock, std::size_t max_bytes)
    : lifetimes_(std::move(lifetimes))
    , clock_(std::move(clock))
    , max_bytes_(max_bytes)
{
}

double AnswerCache::wall_clock()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string AnswerCache::canonical_json(const Json& value)
{
    std::string out;
    write_canonical(value, out);
    return out;
}

std::string AnswerCache::key(std::string_view group, const Json& payload)
{
    return std::string(group) + ":" + crypto::sha256_hex(canonical_json(payload));
}

std::optional<Json> AnswerCache::get(std::string_view group, const Json& payload)
{
    const std::string entry_key = key(group, payload);
    const double now = clock_();
    std::shared_ptr<const Json> answer;
    {
        const std::scoped_lock lock(mutex_);
        const auto found = entries_.find(entry_key);
        if (found == entries_.end())
            return std::nullopt;
        // An entry set at 100 with a lifetime of 60 is still answered at exactly 160 and dropped
        // after that.
        if (found->second.expires < now) {
            erase(found);
            return std::nullopt;
        }
        // Sharing the pointer keeps the answer alive even if another thread erases the entry once
        // the lock is released.
        answer = found->second.answer;
    }
    // Callers change what they get, and the copy is made outside the lock.
    return *answer;
}

void AnswerCache::set(std::string_view group, const Json& payload, const Json& answer)
{
    // A null could not be told from a miss, so it is asked for again rather than kept.
    if (answer.is_null())
        return;
    const auto lifetime = lifetimes_.find(group);
    const long long seconds = lifetime != lifetimes_.end() ? lifetime->second : default_lifetime;
    std::string entry_key = key(group, payload);
    const std::size_t answer_bytes = text::json_memory_bytes(answer);
    // Copied before the lock is taken, so that a large answer does not hold up other threads. Null
    // marks one that exceeds the whole limit.
    auto copy = answer_bytes <= max_bytes_ ? std::make_shared<const Json>(answer) : nullptr;
    const double now = clock_();
    const std::scoped_lock lock(mutex_);
    sweep_expired(now);
    // Done even when the new answer is too large to keep, or the outdated one would go on being
    // served.
    if (const auto earlier = entries_.find(entry_key); earlier != entries_.end())
        erase(earlier);
    if (!copy)
        return;
    // The entry closest to expiry goes first. With a limit of 100, 90 in use and 30 to add,
    // entries go until at most 70 remain. The new answer alone fits, so the loop ends at the
    // latest when the map is empty.
    while (bytes_ + answer_bytes > max_bytes_) {
        erase(std::ranges::min_element(entries_, {}, [](const auto& entry) { return entry.second.expires; }));
    }
    bytes_ += answer_bytes;
    entries_.emplace(std::move(entry_key), Entry{now + static_cast<double>(seconds), std::move(copy), answer_bytes});
}

// Expired entries count until a lookup or a sweep removes them.
std::size_t AnswerCache::size() const
{
    const std::scoped_lock lock(mutex_);
    return entries_.size();
}

std::size_t AnswerCache::bytes() const
{
    const std::scoped_lock lock(mutex_);
    return bytes_;
}

// The caller holds mutex_. The size is subtracted first, because the iterator is invalid after the
// erase.
void AnswerCache::erase(Entries::iterator entry)
{
    bytes_ -= entry->second.bytes;
    entries_.erase(entry);
}

void AnswerCache::sweep_expired(double now)
{
    if (now < next_sweep_)
        return;
    next_sweep_ = now + sweep_interval;
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        // Fetched beforehand, since erasing invalidates `entry`.
        const auto next = std::next(entry);
        if (entry->second.expires < now)
            erase(entry);
        entry = next;
    }
}

} // namespace tavrinox::remote_proxy
