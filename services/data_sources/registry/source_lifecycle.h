#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/threads/snapshot.h"
#include "services/data_sources/registry/source_entries.h"

namespace tavrinox {

// Whether a pass of the health check waits for the checks that it began.
enum class HealthcheckPass { waits, returns_at_once };

// Owns the loaded sources and takes each through configure, initialise, health checks, reloads
// and shutdown, one step at a time. A failing source is logged and never stops the others.
//
// sources() and run_healthcheck() may be called at any time from any thread; the owner runs the
// other operations one after the other.
class SourceLifecycle {
public:
    explicit SourceLifecycle(const SourceTypes& types);
    // Waits for the first contacts and the checks under way.
    ~SourceLifecycle();
    SourceLifecycle(const SourceLifecycle&) = delete;
    SourceLifecycle& operator=(const SourceLifecycle&) = delete;

    void load(const std::vector<SourceEntry>& entries);
    void configure();
    void initialize();
    // Initialises every source on a thread of its own and returns at once, so that an archive that does not answer
    // delays none of the others. Health checks leave a source alone until its first contact has ended; then
    // `on_done` runs, once, on the thread of the last source to end.
    void initialize_in_background(std::function<void()> on_done);
    // Keeps and reloads the sources whose key and type are unchanged, and shuts the others down.
    void reload(const std::vector<SourceEntry>& entries);
    void shutdown();

    // Checks every source that is neither starting nor still in a check of an earlier pass, each on a thread of its
    // own, so that an archive that is slow to answer delays the check of no other, and reconnects those that fail.
    void run_healthcheck(HealthcheckPass pass = HealthcheckPass::waits);
    // Checks again, without waiting, the sources that are down and whose next quick check is due: at once when one
    // is first seen down, then after 2, 4, 8 and 16 s. An archive that was away for a moment is found again within
    // seconds of its return rather than at the next pass, and one that stays away is left to the passes.
    void recheck_sources_down();
    // Opens the sources of these keys anew, as the health check does with one that is offline; one that is still
    // starting is left to its start.
    void reconnect(const std::vector<std::string>& keys);

    SourceSet sources() const;

private:
    class Slot;
    using Slots = std::vector<std::shared_ptr<Slot>>;
    // The slots and the set that is made of their sources, published together.
    struct Loaded {
        Slots slots;
        SourceSet sources;
    };

    Slots slots() const;
    // `entries` are all enabled ones; those without a slot still claim their paths.
    void publish(Slots slots, const std::vector<SourceEntry>& entries);
    void run_on_all(void (BaseDataSource::*step)(), std::string_view failure);

    // Begins the check of `slot` on a thread of its own, unless one runs; the future is ready once it has ended.
    std::optional<std::shared_future<void>> begin_check(const std::shared_ptr<Slot>& slot);
    void join_first_contacts();
    // With `which` all, also the checks that still run.
    enum class Checks { ended, all };
    void join_checks(Checks which);

    const SourceTypes& types_;
    Snapshot<Loaded> loaded_{std::make_shared<const Loaded>()};
    std::mutex first_contacts_mutex_;
    std::vector<std::thread> first_contacts_;
    struct Check {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> has_ended;
    };
    std::mutex checks_mutex_;
    std::vector<Check> checks_;
};

} // namespace tavrinox
