#include "services/data_sources/registry/fan_out.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/errors.h"
#include "platform/logging/logging.h"
#include "platform/net/http_client.h"
#include "platform/threads/slow_handlers.h"
#include "platform/threads/thread_pool.h"
#include "services/data_sources/registry/source_turns.h"

namespace tavrinox {
namespace {

using Clock = std::chrono::steady_clock;

// The sources that have a late call still running, with the number of such calls. One that is here is not asked.
class LateCalls {
public:
    bool is_late(const BaseDataSource& source) const
    {
        const std::scoped_lock lock(mutex_);
        return running_.contains(&source);
    }

    void add(const BaseDataSource& source)
    {
        const std::scoped_lock lock(mutex_);
        ++running_[&source];
    }

    void remove(const BaseDataSource& source)
    {
        const std::scoped_lock lock(mutex_);
        if (const auto found = running_.find(&source); found != running_.end() && --found->second == 0)
            running_.erase(found);
    }

private:
    mutable std::mutex mutex_;
    // A running call holds its source, so no address here can be reused by another source.
    std::map<const BaseDataSource*, std::size_t> running_;
};

LateCalls& late_calls()
{
    static LateCalls* const calls = new LateCalls; // Outlives the late calls that still run at exit.
    return *calls;
}

// The threads of the fan-outs' calls, kept from one search to the next. Each call starts at once, and a late one
// holds its own thread only. Those that a rush of searches beside a hanging archive made end a minute after it.
ThreadPool& call_threads()
{
    using namespace std::chrono_literals;
    static ThreadPool* const threads = new ThreadPool(SIZE_MAX, SIZE_MAX, "archive call", 60s); // Outlives the calls.
    return *threads;
}

// What one fan-out shares with its calls, which may outlive it.
struct Calls {
    std::function<void(std::size_t)> task;
    std::vector<SourcePtr> sources;
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<bool> has_ended;
    // Set by the fan-out for each call that it stopped waiting for; that call then leaves the late ones.
    std::vector<bool> is_late;
};

void run_call(const std::shared_ptr<Calls>& calls, std::size_t index)
{
    try {
        calls->task(index);
    } catch (const std::exception& error) {
        logging::error("Fehler bei paralleler Datenquellenabfrage: {}", error.what());
    } catch (...) {
        logging::error("Fehler bei paralleler Datenquellenabfrage");
    }
    bool was_late = false;
    {
        const std::scoped_lock lock(calls->mutex);
        calls->has_ended[index] = true;
        was_late = calls->is_late[index];
    }
    calls->ended.notify_all();
    if (was_late) {
        logging::info("Datenquelle '{}' hat eine verspätete Abfrage beendet", calls->sources[index]->key());
        late_calls().remove(*calls->sources[index]);
    }
}

} // namespace

bool is_failure_to_read(const std::exception& error)
{
    const auto* failure = dynamic_cast<const RuntimeError*>(&error);
    return failure && !dynamic_cast<const NotFoundError*>(failure) && !dynamic_cast<const PermissionError*>(failure)
        && !dynamic_cast<const NotImplementedError*>(failure) && !dynamic_cast<const ValueError*>(failure)
        && !dynamic_cast<const StaleReferenceError*>(failure) && !dynamic_cast<const BusyError*>(failure)
        && !dynamic_cast<const CapacityError*>(failure) && !dynamic_cast<const RuntimeErrorReadOnly*>(failure);
}

bool has_late_call(const BaseDataSource& source)
{
    return late_calls().is_late(source);
}

bool ask_guarded(BaseDataSource& source, std::string_view operation, const std::function<void()>& question)
{
    try {
        question();
        return true;
    } catch (const net::HttpTimeoutError& error) {
        source.mark_unavailable(error.what());
        logging::error("Datenquelle '{}' Fehler bei {}: {}", source.key(), operation, error.what());
    } catch (const std::exception& error) {
        if (is_failure_to_read(error))
            source.mark_unavailable(error.what(), SourceFault::cannot_read);
        logging::error("Datenquelle '{}' Fehler bei {}: {}", source.key(), operation, error.what());
    }
    return false;
}

void UnansweredSources::add(const std::string& key)
{
    const std::scoped_lock lock(mutex_);
    if (std::ranges::find(keys_, key) == keys_.end())
        keys_.push_back(key);
}

bool UnansweredSources::contains(const std::string& key) const
{
    const std::scoped_lock lock(mutex_);
    return std::ranges::find(keys_, key) != keys_.end();
}

std::vector<std::string> UnansweredSources::keys() const
{
    const std::scoped_lock lock(mutex_);
    return keys_;
}

std::vector<bool> ask_each_in_time(const std::vector<SourcePtr>& sources, std::string_view operation,
                                   std::function<void(std::size_t)> task, FanOut mode)
{
    if (mode == FanOut::sequential) {
        for (std::size_t index = 0; index < sources.size(); ++index) {
            try {
                task(index);
            } catch (const std::exception& error) {
                logging::error("Fehler bei Datenquellenabfrage: {}", error.what());
            }
        }
        return std::vector<bool>(sources.size(), true);
    }

    const auto calls = std::make_shared<Calls>();
    calls->task = std::move(task);
    calls->sources = sources;
    calls->has_ended.assign(sources.size(), false);
    calls->is_late.assign(sources.size(), false);
    const Clock::time_point start = Clock::now();
    std::vector<Clock::time_point> deadlines(sources.size());
    std::vector<bool> is_asked(sources.size(), false);
    for (std::size_t index = 0; index < sources.size(); ++index) {
        if (late_calls().is_late(*sources[index]))
            continue;
        // A source that keeps its own time-out is given the time to say why it failed; the wait is for one whose
        // driver hangs beyond it.
        const std::chrono::seconds limit = sources[index]->answer_time_limit();
        deadlines[index] = start + limit + std::max(std::chrono::seconds{2}, limit / 5);
        try {
            is_asked[index] = call_threads().submit([calls, index] { run_call(calls, index); });
        } catch (const std::system_error& error) {
            logging::error("Datenquelle '{}' Fehler bei {}: {}", sources[index]->key(), operation, error.what());
        }
    }

    // Waiting longer than a turn's patience holds the caller's handler as slow work does, so it takes a place among
    // the slow handlers. Without one, the calls that have not ended are left to end later, as late ones are, but
    // their sources are not blamed for it: however many search while archives hang, logins find a handler.
    std::optional<SlowHandlers::Slot> slow;
    bool is_out_of_room = false;
    std::vector<bool> is_left(sources.size(), false);
    std::vector<bool> in_time(sources.size(), false);
    std::unique_lock lock(calls->mutex);
    for (std::size_t index = 0; index < sources.size(); ++index) {
        if (!is_asked[index])
            continue;
        const auto has_ended = [&] { return calls->has_ended[index]; };
        in_time[index] =
            calls->ended.wait_until(lock, std::min(deadlines[index], start + SourceTurns::patience), has_ended);
        if (!in_time[index] && !slow && !is_out_of_room) {
            if (std::optional<SlowHandlers::Slot> taken = SlowHandlers::of_process().try_take())
                slow.emplace(std::move(*taken));
            else
                is_out_of_room = true;
        }
        if (!in_time[index] && slow)
            in_time[index] = calls->ended.wait_until(lock, deadlines[index], has_ended);
        if (in_time[index])
            continue;
        is_left[index] = !slow;
        // Counted as late before the lock is let go, so that the call's end takes it off again.
        calls->is_late[index] = true;
        late_calls().add(*sources[index]);
    }
    lock.unlock();

    for (std::size_t index = 0; index < sources.size(); ++index) {
        if (!is_asked[index] || in_time[index])
            continue;
        if (is_left[index]) {
            logging::warning("Datenquelle '{}' hat bei {} nicht innerhalb von {} s geantwortet; die Anfrage wartet "
                             "nicht länger, da der Server ausgelastet ist",
                             sources[index]->key(), operation, SourceTurns::patience.count());
            continue;
        }
        const std::string error =
            fmt::format("Keine Antwort innerhalb von {} Sekunden", sources[index]->answer_time_limit().count());
        sources[index]->mark_unavailable(error);
        logging::error("Datenquelle '{}' Fehler bei {}: {}", sources[index]->key(), operation, error);
    }
    return in_time;
}

} // namespace tavrinox
