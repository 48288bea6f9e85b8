#pragma once

#include <cstddef>
#include <map>
#include <mutex>

#include "services/data_sources/registry/source_set.h"

namespace tavrinox {

// Bounds how many requests may wait for one source at once. A request that is routed to one source alone (an image,
// a thumbnail, metadata, the details of that source's patient, a volume, an export) holds a handler for as long
// as the source takes to answer, and an archive whose database or share hangs takes as long as its driver waits.
// So one source gets at most a share of the handlers, and a source that is late for a search is not asked at all,
// so that the other archives and the login keep handlers whatever one archive does. Thread-safe.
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
        Turn(SourceTurns& owner, SourcePtr source);

        SourceTurns& owner_;
        SourcePtr source_; // Null once moved from.
    };

    // At most `most_per_source` requests, at least one, ask one source at once.
    explicit SourceTurns(std::size_t most_per_source);

    // A turn at `source`. BusyError, at once, while a late call of the source still runs, or when as many requests
    // as its share already wait for it.
    [[nodiscard]] Turn enter(const SourcePtr& source);

private:
    void leave(const BaseDataSource& source);

    const std::size_t most_per_source_;
    std::mutex mutex_;
    // A request that waits holds its source, so no address here can be reused by another source.
    std::map<const BaseDataSource*, std::size_t> waiting_;
};

} // namespace tavrinox
