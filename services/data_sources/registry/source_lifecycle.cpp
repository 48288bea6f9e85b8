/*
 * Drives the loaded sources through their life, each wrapped in a slot whose mutex lets one step
 * at a time reach the source and whose retired flag turns later steps into nothing. The slots and
 * the source set made from them are replaced as one snapshot by publish(), so health passes and
 * readers work on a copy of the list while a reload builds the next. First contacts and health
 * checks run on threads that are kept in two lists and joined later. Work on a slot from an
 * outdated list is harmless to a source that was shut down, because run() looks at the flag under
 * the lock.
 */
#include "services/data_sources/registry/source_lifecycle.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <system_error>
#include <utility>

#include "platform/logging/logging.h"
#include "platform/threads/thread_name.h"

namespace tavrinox {

// Serialises the lifecycle steps of one source. A health check that began on an older list of
// sources would otherwise reconnect one that a reload has just shut down.
class SourceLifecycle::Slot {
public:
    Slot(SourcePtr source, Json taken_settings)
        : settings(std::move(taken_settings))
        , source_(std::move(source))
    {
    }

    const SourcePtr& source() const { return source_; }

    // The entry's settings as the source last took them; only the owner's steps touch it.
    Json settings;

    // Set from the start of a background initialisation to its end.
    std::atomic<bool> is_starting{false};
    // Set while a health check runs.
    std::atomic<bool> is_checked{false};

    // Holds the mutex for the whole step, so a reload waits for a check in progress. After
    // retire() the step is silently skipped. Exceptions go to the caller, and a step must not call
    // run() or retire() on its own slot, since the mutex is not recursive.
    void run(const std::function<void(BaseDataSource&)>& step)
    {
        const std::lock_guard lock{mutex_};
        if (!retired_)
            step(*source_);
    }

    // Whether a source that is down is due for a quick check now, which is then taken; one that is up starts the
    // schedule afresh.
    bool takes_quick_check(bool is_up, std::chrono::steady_clock::time_point now)
    {
        constexpr int quick_checks = 5;
        constexpr std::chrono::seconds first_pause{2};
        const std::lock_guard lock{retry_mutex_};
        if (is_up) {
            // Coming up once restores the full five checks for the next outage.
            quick_checks_taken_ = 0;
            next_quick_check_.reset();
            return false;
        }
        if (quick_checks_taken_ == quick_checks || (next_quick_check_ && now < *next_quick_check_))
            return false;
        // The pause is worked out before the count rises: 2 s after the first check (2 * 1), then
        // 4, 8 and 16. With prompt calls the checks fall at 0, 2, 6, 14 and 30 s; after the fifth
        // the count alone says no.
        next_quick_check_ = now + first_pause * (1 << quick_checks_taken_);
        ++quick_checks_taken_;
        return true;
    }

    void retire()
    {
        const std::lock_guard lock{mutex_};
        // A second call returns here, so shutdown() reaches the source once. Taking the lock first
        // means that a running step has ended by then.
        if (std::exchange(retired_, true))
            return;
        try {
            source_->shutdown();
        } catch (const std::exception& error) {
            logging::warning("Datenquelle '{}' konnte nicht sauber beendet werden: {}", source_->key(), error.what());
        }
    }

private:
    const SourcePtr source_;
    std::mutex mutex_;
    bool retired_ = false;
    // Separate from mutex_, which a slow check can hold for long; asking whether a quick check is
    // due must not wait for that.
    std::mutex retry_mutex_;
    int quick_checks_taken_ = 0;
    std::optional<std::chrono::steady_clock::time_point> next_quick_check_;
};

namespace {

// Counts entries rather than loaded sources: when the first of two archives fails to load, the
// second must not begin to answer for its references.
TypeRank type_rank(const std::vector<SourceEntry>& entries, const SourceEntry& entry)
{
    // With entries a (archive), b (lab) and c (archive), b is the only one, a the first and c a
    // later one. The entry has to be part of the list, or the search below could find nothing to
    // dereference.
    if (std::ranges::count(entries, entry.type, &SourceEntry::type) == 1)
        return TypeRank::only;
    const bool is_first = std::ranges::find(entries, entry.type, &SourceEntry::type)->key == entry.key;
    return is_first ? TypeRank::first : TypeRank::later;
}

// Runs as one step under the slot's lock, so nothing comes between a failed check and its
// reconnect. Exceptions are dealt with here because on a check's thread an escaping one would end
// the process.
void check_health(BaseDataSource& source)
{
    try {
        if (source.is_initializing() || source.healthcheck())
            return;
        logging::warning("Datenquelle '{}' offline, versuche Reconnect...", source.key());
        source.reconnect();
    } catch (const std::exception& error) {
        source.mark_unavailable(error.what());
        logging::error("Datenquelle '{}' Healthcheck-Fehler: {}", source.key(), error.what());
    }
}

} // namespace

// Keeps a reference only, so the types must outlive this object.
SourceLifecycle::SourceLifecycle(const SourceTypes& types)
    : types_(types)
{
}

// Destroying a thread that is still joinable would terminate the process, hence both joins.
// Sources are not retired here; shutdown() does that.
SourceLifecycle::~SourceLifecycle()
{
    join_first_contacts();
    join_checks(Checks::all);
}

// Only builds the sources; configure() and initialize() are separate steps for the owner to call
// afterwards.
void SourceLifecycle::load(const std::vector<SourceEntry>& entries)
{
    Slots loaded;
    for (const SourceEntry& entry : entries) {
        try {
            const SourcePtr source = create_source(types_, entry);
            source->set_type_rank(type_rank(entries, entry));
            loaded.push_back(std::make_shared<Slot>(source, entry.settings));
        } catch (const std::exception& error) {
            logging::error("{}", load_failure_message(entry, error));
        }
    }
    // Gets the full entry list, including those that failed above, so that publish() can account
    // for entries without a slot.
    publish(std::move(loaded), entries);
}

void SourceLifecycle::configure()
{
    run_on_all(&BaseDataSource::configure, "konnte nicht konfiguriert werden");
}

void SourceLifecycle::initialize()
{
    run_on_all(&BaseDataSource::initialize, "konnte nicht initialisiert werden");
}

void SourceLifecycle::initialize_in_background(std::function<void()> on_done)
{
    const Slots started = slots();
    if (started.empty()) {
        // No thread would ever count down to zero, so the callback runs here on the caller's
        // thread.
        on_done();
        return;
    }
    // Set to the full number before any thread starts; counting up in the loop could let a quick
    // first source reach zero early.
    const auto remaining = std::make_shared<std::atomic<std::size_t>>(started.size());
    const auto done = std::make_shared<const std::function<void()>>(std::move(on_done));
    const std::scoped_lock lock(first_contacts_mutex_);
    for (const auto& slot : started) {
        // Set before the thread exists, so no health check can slip in ahead of the first contact.
        slot->is_starting = true;
        first_contacts_.emplace_back([slot, remaining, done] {
            name_this_thread(slot->source()->key() + "-start");
            try {
                slot->run(&BaseDataSource::initialize);
            } catch (const std::exception& error) {
                logging::error("Datenquelle '{}' konnte nicht initialisiert werden: {}", slot->source()->key(),
                               error.what());
            }
            // Cleared before the countdown, so no slot of this start is still marked as starting
            // when the callback runs.
            slot->is_starting = false;
            // fetch_sub() returns the old value: with three sources the threads see 3, 2 and 1,
            // and the one that sees 1 calls back. The callback runs on a thread in
            // first_contacts_, so it must not call shutdown(), which would join that very thread.
            if (remaining->fetch_sub(1) == 1)
                (*done)();
        });
    }
}

void SourceLifecycle::join_first_contacts()
{
    std::vector<std::thread> threads;
    {
        const std::scoped_lock lock(first_contacts_mutex_);
        // Taken out under the lock but joined without it. A second call finds an empty list.
        threads.swap(first_contacts_);
    }
    for (std::thread& thread : threads)
        thread.join();
}

// A source whose step fails keeps its slot, so a later health check can still bring it back.
void SourceLifecycle::run_on_all(void (BaseDataSource::*step)(), std::string_view failure)
{
    for (const auto& slot : slots()) {
        try {
            slot->run(step);
        } catch (const std::exception& error) {
            logging::error("Datenquelle '{}' {}: {}", slot->source()->key(), failure, error.what());
        }
    }
}

void SourceLifecycle::reload(const std::vector<SourceEntry>& entries)
{
    // Dropped sources go first, so that a successor finds their files and processes released.
    Slots kept;
    for (const auto& slot : slots()) {
        BaseDataSource& source = *slot->source();
        const auto entry = std::ranges::find(entries, source.key(), &SourceEntry::key);
        if (entry != entries.end() && entry->type == source.type()) {
            // Other entries of the type may have come or gone, so the rank is worked out anew even
            // for a source that is otherwise left alone.
            source.set_type_rank(type_rank(entries, *entry));
            kept.push_back(slot);
        } else {
            slot->retire();
        }
    }
    // Until the final publish, readers see the kept sources, and entries without a slot stand in
    // as absent ones.
    publish(kept, entries);

    Slots rebuilt;
    for (const SourceEntry& entry : entries) {
        const auto old = std::ranges::find(kept, entry.key, [](const auto& slot) { return slot->source()->key(); });
        std::shared_ptr<Slot> slot = old == kept.end() ? nullptr : *old;
        try {
            // A save of other settings leaves a working source alone: a restart would drop its connection, its
            // helper processes and its caches. One that is not available is started afresh, as a retry.
            const bool unchanged = slot && slot->settings == entry.settings && slot->source()->is_available();
            // Three cases: a kept slot with new settings or an unavailable source is reloaded in
            // place, a missing one is built and started, and an unchanged working one passes
            // straight through.
            if (slot && !unchanged) {
                slot->run([&](BaseDataSource& source) { source.reload(entry.settings); });
                // Recorded only after the reload succeeded, since the next reload compares against
                // what the source really took.
                slot->settings = entry.settings;
            } else if (!slot) {
                slot = std::make_shared<Slot>(create_source(types_, entry), entry.settings);
                slot->source()->set_type_rank(type_rank(entries, entry));
                slot->run(&BaseDataSource::configure);
                slot->run(&BaseDataSource::initialize);
            }
            rebuilt.push_back(slot);
        } catch (const std::exception& error) {
            // Unlike a failure during the first start, one here drops the source: it is shut down
            // and left out of the new list. The slot is null only if create_source() itself threw,
            // and then there is nothing to shut down.
            logging::error("Datenquelle '{}' konnte nicht neu geladen werden: {}", entry.key, error.what());
            if (slot)
                slot->retire();
        }
    }
    publish(std::move(rebuilt), entries);
}

void SourceLifecycle::shutdown()
{
    const Slots dropped = slots();
    // Emptied first, so that new health passes find no slots. Retiring before joining turns steps
    // that still wait for a slot's lock into no-ops, which shortens the joins.
    publish({}, {});
    for (const auto& slot : dropped)
        slot->retire();
    join_first_contacts();
    join_checks(Checks::all);
}

void SourceLifecycle::run_healthcheck(HealthcheckPass pass)
{
    join_checks(Checks::ended);
    std::vector<std::shared_future<void>> begun;
    for (const auto& slot : slots()) {
        if (auto ended = begin_check(slot))
            begun.push_back(std::move(*ended));
    }
    if (pass == HealthcheckPass::waits) {
        // Waits for the checks of this pass only; one left running by an earlier pass is not in
        // the list. The threads themselves are joined by a later join_checks().
        for (const auto& ended : begun)
            ended.wait();
    }
}

void SourceLifecycle::recheck_sources_down()
{
    join_checks(Checks::ended);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& slot : slots()) {
        // The starting flag is tested first, so a source that is not up yet uses up none of its
        // quick checks. The returned future can be dropped, as one from a promise does not block
        // when destroyed.
        if (!slot->is_starting && slot->takes_quick_check(slot->source()->is_available(), now))
            begin_check(slot);
    }
}

std::optional<std::shared_future<void>> SourceLifecycle::begin_check(const std::shared_ptr<Slot>& slot)
{
    // The exchange claims the slot, so of two passes at the same moment one begins the check. It
    // must come second: claiming a slot that is starting would leave the flag set with no check to
    // clear it.
    if (slot->is_starting || slot->is_checked.exchange(true))
        return std::nullopt;
    // Shared because the lambda is copied into the thread, and a promise cannot be copied.
    auto ended = std::make_shared<std::promise<void>>();
    auto has_ended = std::make_shared<std::atomic<bool>>(false);
    std::shared_future<void> ended_future = ended->get_future().share();
    const auto check = [slot, ended, has_ended] {
        slot->run(check_health);
        slot->is_checked = false;
        *has_ended = true;
        // Comes last, so whoever waited on the future finds the slot free for its next check and
        // the thread marked as ended for joining.
        ended->set_value();
    };
    try {
        const std::scoped_lock lock(checks_mutex_);
        checks_.push_back({.thread = std::thread([check, key = slot->source()->key()] {
                               name_this_thread(key + "-check");
                               check();
                           }),
                           .has_ended = has_ended});
    } catch (const std::system_error& error) {
        logging::error("Datenquelle '{}' Healthcheck-Fehler: {}", slot->source()->key(), error.what());
        // Without a thread the check runs on the caller. Skipping it would leave is_checked set,
        // shutting the source out of later checks, and the future would never become ready.
        check();
    }
    return ended_future;
}

void SourceLifecycle::join_checks(Checks which)
{
    std::vector<Check> joined;
    {
        const std::scoped_lock lock(checks_mutex_);
        std::vector<Check> running;
        for (Check& check : checks_)
            (which == Checks::all || *check.has_ended ? joined : running).push_back(std::move(check));
        // The finished threads have been moved to the other list: if only the second of three has
        // ended, it is joined and the first and third stay. Joining happens after the lock is
        // released, so new checks can be registered meanwhile.
        checks_ = std::move(running);
    }
    for (Check& check : joined)
        check.thread.join();
}

// Works on the caller's thread, one source after another, and waits for a check in progress. Keys
// are compared exactly and so must be lower-case; unknown ones are ignored.
void SourceLifecycle::reconnect(const std::vector<std::string>& keys)
{
    for (const auto& slot : slots()) {
        if (slot->is_starting || std::ranges::find(keys, slot->source()->key()) == keys.end())
            continue;
        try {
            slot->run(&BaseDataSource::reconnect);
        } catch (const std::exception& error) {
            slot->source()->mark_unavailable(error.what());
            logging::error("Datenquelle '{}' konnte nicht neu verbunden werden: {}", slot->source()->key(),
                           error.what());
        }
    }
}

SourceSet SourceLifecycle::sources() const
{
    return loaded_.get()->sources;
}

SourceLifecycle::Slots SourceLifecycle::slots() const
{
    return loaded_.get()->slots;
}

void SourceLifecycle::publish(Slots slots, const std::vector<SourceEntry>& entries)
{
    std::vector<SourcePtr> list;
    for (const auto& slot : slots)
        list.push_back(slot->source());
    // Made from the entry alone, which opens nothing; a type that cannot be made claims nothing.
    std::vector<SourcePtr> absent;
    for (const SourceEntry& entry : entries) {
        // An entry is absent if no slot has its key, whether it failed to load or is still to be
        // rebuilt by reload(). Such a source is built but not configured or initialised here.
        if (std::ranges::find(list, entry.key, &BaseDataSource::key) != list.end())
            continue;
        try {
            absent.push_back(create_source(types_, entry));
        } catch (const std::exception&) { // NOLINT(bugprone-empty-catch): its loading logs the failure
        }
    }
    SourceSet sources{std::move(list), std::move(absent)};
    loaded_.publish(Loaded{.slots = std::move(slots), .sources = std::move(sources)});
}

} // namespace tavrinox
