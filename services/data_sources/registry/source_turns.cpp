/*
 * Admits requests to a source and counts them while they run. enter() turns away a late source,
 * waits for room under both limits, takes a slot from SlowHandlers and records the start time in
 * taken_ and all_taken_. The Turn it returns calls leave() when destroyed, which removes both
 * records and wakes the waiters on left_. mutex_ guards the records, and a Turn refers to its
 * SourceTurns, which must outlive it.
 */
#include "services/data_sources/registry/source_turns.h"

#include <algorithm>

#include <fmt/core.h>

#include "platform/errors.h"
#include "platform/logging/logging.h"
#include "services/data_sources/registry/fan_out.h"

namespace tavrinox {

SourceTurns::Turn::Turn(SourceTurns& owner, SourcePtr source, Clock::time_point taken)
    : owner_(owner)
    , source_(std::move(source))
    , taken_(taken)
{
}

SourceTurns::Turn::Turn(Turn&& other) noexcept
    : owner_(other.owner_)
    , source_(std::move(other.source_))
    , taken_(other.taken_)
    , slow_(std::move(other.slow_))
{
}

SourceTurns::Turn::~Turn()
{
    // A moved-from turn has no source and gives nothing back, so each turn is counted out once.
    if (source_)
        owner_.leave(*source_, taken_);
}

// With a common limit of 0 there would never be room, and enter() would read the oldest turn of an
// empty set.
SourceTurns::SourceTurns(std::size_t most_per_source, std::size_t most_together)
    : most_per_source_(std::max<std::size_t>(most_per_source, 1))
    , most_together_(std::max<std::size_t>(most_together, 1))
{
}

SourceTurns::Turn SourceTurns::enter(const SourcePtr& source)
{
    if (has_late_call(*source)) {
        throw BusyError(fmt::format("{}: nicht verfügbar (Keine Antwort innerhalb von {} Sekunden). Bitte später "
                                    "erneut versuchen.",
                                    source->name(), source->answer_time_limit().count()));
    }
    std::unique_lock lock(mutex_);
    const auto own_turns = [&]() -> const std::multiset<Turn::Clock::time_point>* {
        const auto found = taken_.find(source.get());
        return found == taken_.end() ? nullptr : &found->second;
    };
    const auto has_room = [&] {
        const auto* own = own_turns();
        return (!own || own->size() < most_per_source_) && all_taken_.size() < most_together_;
    };
    // Beyond the share, a request waits until the oldest turn in its way has lasted the patience: one that answers
    // frees a turn long before, one that hangs lets the request go at once.
    while (!has_room()) {
        const auto* own = own_turns();
        const bool source_is_full = own && own->size() >= most_per_source_;
        // The set is sorted, so its first element is the oldest turn. If that was taken at 10.0 s,
        // a request arriving at 10.5 waits until 12.0 at most, and one arriving at 12.3 is refused
        // at once. The loop computes this anew after each wake-up, as the oldest may have left.
        const Turn::Clock::time_point given_up = *(source_is_full ? own : &all_taken_)->begin() + patience;
        if (Turn::Clock::now() >= given_up || left_.wait_until(lock, given_up) == std::cv_status::timeout) {
            // A turn may have ended just as the time ran out.
            if (has_room())
                break;
            logging::warning("Datenquelle '{}': {} Anfragen warten bereits, weitere werden abgewiesen", source->key(),
                             source_is_full ? most_per_source_ : most_together_);
            throw BusyError(fmt::format("{}: Das Archiv antwortet gerade langsam, es warten bereits zu viele Anfragen "
                                        "darauf. Bitte später erneut versuchen.",
                                        source->name()));
        }
    }
    // Taken after the wait, so that a request still queueing for its source holds no slot.
    std::optional<SlowHandlers::Slot> slow = SlowHandlers::of_process().try_take();
    if (!slow) {
        throw BusyError(
            fmt::format("{}: Der Server ist gerade ausgelastet. Bitte später erneut versuchen.", source->name()));
    }
    const Turn::Clock::time_point taken = Turn::Clock::now();
    taken_[source.get()].insert(taken);
    all_taken_.insert(taken);
    Turn turn(*this, source, taken);
    turn.slow_.emplace(std::move(*slow));
    return turn;
}

void SourceTurns::leave(const BaseDataSource& source, Turn::Clock::time_point taken)
{
    {
        const std::scoped_lock lock(mutex_);
        if (const auto found = taken_.find(&source); found != taken_.end()) {
            // Erasing by iterator removes one entry; erasing by value would also drop other turns
            // taken at the same instant.
            if (const auto turn = found->second.find(taken); turn != found->second.end())
                found->second.erase(turn);
            // An empty set left behind would keep the address of a source that no turn holds any
            // more.
            if (found->second.empty())
                taken_.erase(found);
        }
        if (const auto turn = all_taken_.find(taken); turn != all_taken_.end())
            all_taken_.erase(turn);
    }
    // Waiters may want different sources. Waking just one could pick a request whose source is
    // still full and leave the free turn unused.
    left_.notify_all();
}

} // namespace tavrinox
