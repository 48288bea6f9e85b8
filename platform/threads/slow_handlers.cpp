/*
 * Limits slow handlers with an atomic count that try_take() raises and the end of a Slot lowers.
 */
#include "platform/threads/slow_handlers.h"

#include <algorithm>

namespace tavrinox {

SlowHandlers& SlowHandlers::of_process()
{
    static SlowHandlers handlers;
    return handlers;
}

void SlowHandlers::configure(int handlers)
{
    // Of 16 handlers 12 may be slow, of 3 two, and of 1 still one.
    most_ = std::max(1, handlers - std::max(1, handlers / 4));
}

std::optional<SlowHandlers::Slot> SlowHandlers::try_take()
{
    int taken = taken_.load();
    do {
        // A failed exchange reloads `taken`, so the limit is checked afresh each time.
        if (taken >= most_)
            return std::nullopt;
    } while (!taken_.compare_exchange_weak(taken, taken + 1));
    return Slot(*this);
}

} // namespace tavrinox
