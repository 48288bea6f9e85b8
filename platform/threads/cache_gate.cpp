/*
 * Lets an access through only while the gate is open and no open() has come since its ticket was
 * drawn, because open() starts a new epoch.
 */
#include "platform/threads/cache_gate.h"

#include <mutex>

namespace tavrinox {

CacheGate::Ticket CacheGate::ticket() const
{
    const std::shared_lock lock(mutex_);
    return epoch_;
}

// `access` runs under the shared lock, so it must not call close() or open(), which need the lock
// exclusively.
void CacheGate::pass(Ticket ticket, const std::function<void()>& access) const
{
    const std::shared_lock lock(mutex_);
    if (is_open_ && ticket == epoch_)
        access();
}

// Waits for running accesses to end.
void CacheGate::close()
{
    const std::scoped_lock lock(mutex_);
    is_open_ = false;
}

void CacheGate::open()
{
    const std::scoped_lock lock(mutex_);
    ++epoch_;
    is_open_ = true;
}

} // namespace tavrinox
