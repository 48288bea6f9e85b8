#include "services/data_sources/registry/source_turns.h"

#include <algorithm>

#include <fmt/core.h>

#include "platform/errors.h"
#include "platform/logging/logging.h"
#include "services/data_sources/registry/fan_out.h"

namespace tavrinox {

SourceTurns::Turn::Turn(SourceTurns& owner, SourcePtr source)
    : owner_(owner)
    , source_(std::move(source))
{
}

SourceTurns::Turn::Turn(Turn&& other) noexcept
    : owner_(other.owner_)
    , source_(std::move(other.source_))
{
}

SourceTurns::Turn::~Turn()
{
    if (source_)
        owner_.leave(*source_);
}

SourceTurns::SourceTurns(std::size_t most_per_source)
    : most_per_source_(std::max<std::size_t>(most_per_source, 1))
{
}

SourceTurns::Turn SourceTurns::enter(const SourcePtr& source)
{
    if (has_late_call(*source)) {
        throw BusyError(fmt::format("{}: nicht verfügbar (Keine Antwort innerhalb von {} Sekunden). Bitte später "
                                    "erneut versuchen.",
                                    source->name(), source->answer_time_limit().count()));
    }
    {
        const std::scoped_lock lock(mutex_);
        std::size_t& waiting = waiting_[source.get()];
        if (waiting >= most_per_source_) {
            logging::warning("Datenquelle '{}': {} Anfragen warten bereits, weitere werden abgewiesen", source->key(),
                             most_per_source_);
            throw BusyError(fmt::format("{}: Das Archiv antwortet gerade langsam, es warten bereits zu viele Anfragen "
                                        "darauf. Bitte später erneut versuchen.",
                                        source->name()));
        }
        ++waiting;
    }
    return Turn(*this, source);
}

void SourceTurns::leave(const BaseDataSource& source)
{
    const std::scoped_lock lock(mutex_);
    if (const auto found = waiting_.find(&source); found != waiting_.end() && --found->second == 0)
        waiting_.erase(found);
}

} // namespace tavrinox
