#pragma once

#include <cstdint>
#include <functional>
#include <shared_mutex>

namespace tavrinox {

// Keeps what was read from an archive before or during a reload out of a cache that the reload has
// emptied: the same id may name another patient's image afterwards. Thread-safe.
class CacheGate {
public:
    using Ticket = std::uint64_t;

    // To be taken before the source is looked up.
    Ticket ticket() const;
    // Runs `access` unless the gate is closed or has been since the ticket was taken.
    void pass(Ticket ticket, const std::function<void()>& access) const;

    // Waits for the accesses that are under way, and admits none until open().
    void close();
    void open();

private:
    mutable std::shared_mutex mutex_;
    Ticket epoch_ = 0;
    bool is_open_ = true;
};

} // namespace tavrinox
