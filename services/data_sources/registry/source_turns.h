#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "platform/threads/slow_handlers.h"
#include "services/data_sources/registry/source_set.h"

namespace tavrinox {

// Bounds how many requests may wait for one source at once. A request that is routed to one source alone (an image,
// a thumbnail, metadata, the details of that source's patient, a volume, an export) holds a handler for as long
// as the source takes to answer, and an archive whose database or share hangs takes as long as its driver waits.
// So one source gets at most a share of the handlers, and a source that is late for a search is not asked at all,
// so that the other archives and the login keep handlers whatever one archive does. A source that answers, however
// many ask it, frees a turn within moments: a request beyond its share waits that long for one, and is refused
// at once only while the oldest turn at the source has lasted longer. All sources together, too, get at most a share
// of the handlers, and each turn counts among the slow handlers of the process (SlowHandlers), so that however many
// archives hang, logins and pages find a handler. Thread-safe.
class SourceTurns {
public:
    // Held by a request while it asks its source; gives the turn back when it ends.
    class Turn {
    public:
        Turn(Turn&& other) noexcept;
        Turn& operator=(Turn&&) = delete;
        ~Turn();

    private:
        friend class SourceTurns;
        using Clock = std::chrono::steady_clock;
        Turn(SourceTurns& owner, SourcePtr source, Clock::time_point taken);

        SourceTurns& owner_;
        SourcePtr source_; // Null once moved from.
        Clock::time_point taken_;
        std::optional<SlowHandlers::Slot> slow_;
    };

    // At most `most_per_source` requests, at least one, ask one source at once, and `most_together` all of them.
    explicit SourceTurns(std::size_t most_per_source, std::size_t most_together = SIZE_MAX);

    // A turn at `source`. BusyError at once while a late call of the source still runs; when as many requests as
    // its share already ask it, BusyError unless one of them ends within the patience of the oldest.
    [[nodiscard]] Turn enter(const SourcePtr& source);

    // How long the oldest turn at a source may last before requests beyond its share are refused without waiting.
    static constexpr std::chrono::seconds patience{2};

private:
    void leave(const BaseDataSource& source, Turn::Clock::time_point taken);

    const std::size_t most_per_source_;
    const std::size_t most_together_;
    std::mutex mutex_;
    std::condition_variable left_;
    // When each turn at a source was taken. A request that holds a turn holds its source, so no address here can be
    // reused by another source.
    std::map<const BaseDataSource*, std::multiset<Turn::Clock::time_point>> taken_;
    // The same of all sources together.
    std::multiset<Turn::Clock::time_point> all_taken_;
};

} // namespace tavrinox
