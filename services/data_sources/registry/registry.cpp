/*
 * Presents the loaded archives as one. References arrive bound to the archives they came from, are
 * opened with the current tags, answered by the sources and bound again on the way out. Components
 * holds the shared state: `tags`, `config` and the sources change under `change_mutex`, while most
 * reads run without it through in_one_state(), which repeats them when a changing reload began
 * meanwhile. A reload raises the counter first, then shuts the caches, exchanges the sources and
 * opens the caches again. load() has to come before requests, since it creates the sources and the
 * first tags.
 */
#include "services/data_sources/registry/registry.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/const.h"
#include "platform/errors.h"
#include "platform/logging/logging.h"
#include "platform/text/strings.h"
#include "platform/threads/periodic_task.h"
#include "services/data_sources/registry/archive_binding.h"
#include "services/data_sources/registry/archive_stamp.h"
#include "services/data_sources/registry/metadata_cache.h"
#include "services/data_sources/registry/patient_lookup.h"
#include "services/data_sources/registry/prefetcher.h"
#include "services/data_sources/registry/receiver_identity.h"
#include "services/data_sources/registry/recordings.h"
#include "services/data_sources/registry/settings_administration.h"
#include "services/data_sources/registry/source_lifecycle.h"
#include "services/data_sources/registry/source_turns.h"
#include "services/data_sources/registry/thumbnail_cache.h"
#include "services/data_sources/registry/write_targets.h"

namespace tavrinox {

namespace {

// The tags of `entries` as their data lies now. An entry whose files cannot be read keeps its place in `known`.
std::shared_ptr<const ArchiveTags> archive_tags(const SourceTypes& types, const std::vector<SourceEntry>& entries,
                                                const ArchiveTags& known)
{
    // Made from the entries alone, which opens nothing.
    std::vector<SourcePtr> stand_ins;
    // An entry whose source cannot be created, or throws when asked for its location, is left out
    // of both lists. It then claims no path, but the other entries still get their tags.
    ArchiveTags::Locations locations;
    for (const SourceEntry& entry : entries) {
        try {
            SourcePtr source = create_source(types, entry);
            locations.emplace_back(entry.key, source->data_location().value_or(known.location_of(entry.key)));
            stand_ins.push_back(std::move(source));
        } catch (const std::exception&) { // NOLINT(bugprone-empty-catch): its loading logs the failure
        }
    }
    auto claimant = [claimants = SourceSet(std::move(stand_ins))](const std::string& text) {
        const std::vector<Routed> found = claimants.claimants_of_path(text);
        return found.size() == 1 ? found.front().source->key() : std::string();
    };
    return std::make_shared<const ArchiveTags>(entries, std::move(claimant), std::move(locations));
}

} // namespace

// The caches of archive content that are kept outside the registry.
struct ForeignCaches {
    // Guards `drops` and is held while the callbacks run. A callback must therefore neither
    // register another one nor release a handle, as either would lock this mutex a second time on
    // the same thread.
    std::mutex mutex;
    // A list, because the handles keep iterators into it, and these stay valid while other entries
    // come and go.
    std::list<std::function<void()>> drops;
};

// What the public methods, the prefetch threads and the healthcheck share. The order of the
// members matters: they are built from top to bottom and destroyed from bottom to top, so the
// healthcheck and the prefetcher end before the sources, caches and turns that their threads use.
struct DataSourceRegistry::Components {
    Components(SourceTypes source_types, Json section, const os::Path& cache_dir, std::uint64_t thumbnail_bytes,
               std::size_t most_requests_per_source, std::size_t most_requests_together)
        : types(std::move(source_types))
        , config(std::move(section))
        , thumbnails(cache_dir / "thumbnails", DATA_SOURCE_THUMBNAIL_CACHE_MAX_FILES, thumbnail_bytes)
        , stamp(cache_dir / "sources.stamp")
        , members(cache_dir / "patient_members.jsonl")
        , turns(most_requests_per_source, most_requests_together)
    {
    }

    PatientDirectory directory(FanOut mode = FanOut::parallel)
    {
        // The directory works on the set of sources as it is at this moment. Its callback refers
        // to this object, so a directory must not outlive it.
        return {lifecycle.sources(), members, mode, [this](const SourcePtr& source) { return turns.enter(source); }};
    }

    // For a request about the patient of `bound_id`, whose archives must answer.
    PatientDirectory directory_for(const ArchiveTags& archives, const std::string& bound_id)
    {
        // Takes the id in its bound form, from which the archives are read; callers open the id
        // only for the question itself.
        PatientDirectory found = directory();
        found.expect_archives(archives.keys_of(bound_id));
        return found;
    }

    // The source that `path` names, with a turn at it, for a request that asks that source alone.
    std::pair<Routed, SourceTurns::Turn> route(const ArchiveTags& archives, const std::string& path)
    {
        // The source is found first, as the turn is for that source. The turn goes back to the
        // caller, who has to keep it for as long as the source is being read.
        Routed routed = lifecycle.sources().resolve_source_for_path(archives.open(path));
        SourceTurns::Turn turn = turns.enter(routed.source);
        return {std::move(routed), std::move(turn)};
    }

    // Kept under the reference with the key of the source that answered: a path without one can lead to
    // another archive later, as archives come and go. And with the image's identity, as an archive can file
    // another image under the same path.
    Json get_metadata(const std::string& path)
    {
        // Filled by `locate` and used by the fetch below, which relies on the cache working out
        // the key before it fetches. The turn is taken only in the fetch, so an answer that is
        // already cached does not wait for one.
        Routed routed;
        const auto locate = [&] {
            routed = lifecycle.sources().resolve_source_for_path(path);
            return routed.source->make_image_ref(routed.local) + "|" + routed.source->image_identity(routed.local);
        };
        return metadata.get(locate, [&] {
            const SourceTurns::Turn turn = turns.enter(routed.source);
            Json answer = routed.source->get_metadata(routed.local);
            // Thrown instead of returned, so that a missing image does not reach the cache as an
            // answer.
            if (answer.is_null())
                throw NotFoundError(path);
            return answer;
        });
    }

    // Once after every start and save, for as long as the archives hold them.
    void log_known_splits()
    {
        for (const auto& [match_key, keys] : members.known_splits())
            log_split_number(match_key, keys);
    }

    void drop_foreign_caches() const
    {
        // The lock also makes the release of a handle wait for a running round, so a callback's
        // owner may go away once its handle is released.
        const std::scoped_lock lock(foreign_caches->mutex);
        for (const auto& drop : foreign_caches->drops)
            drop();
    }

    // Has to stand before `lifecycle`, which is built from it.
    const SourceTypes types;
    SourceLifecycle lifecycle{types};

    // Held by whatever changes the sources. An import shares it, so that its archive cannot be
    // exchanged between finding the patient and writing the image.
    std::shared_mutex change_mutex;
    // Raised under `change_mutex` before a reload that changes which data an archive reads touches any source.
    std::atomic<std::uint64_t> reloads{0};
    // The archives as they read now; replaced under `change_mutex`.
    std::shared_ptr<const ArchiveTags> tags = std::make_shared<const ArchiveTags>();
    // The settings section that the current sources come from. reload() replaces it, so it is read
    // under `change_mutex`.
    Json config;
    // Shared with the handles of on_archives_changed(), which may outlive the registry.
    const std::shared_ptr<ForeignCaches> foreign_caches = std::make_shared<ForeignCaches>();

    ThumbnailCache thumbnails;
    ArchiveStamp stamp;
    MemberIndex members;
    MetadataCache metadata{DATA_SOURCE_METADATA_CACHE_TTL, DATA_SOURCE_METADATA_CACHE_MAX};
    SourceTurns turns;

    // The tags of the archives, once no reload is under way, and the count of changing reloads begun by then.
    std::pair<std::shared_ptr<const ArchiveTags>, std::uint64_t> settled_state()
    {
        // Both values are read under one lock, so they belong to the same state. A thread that
        // already holds `change_mutex` must not come here, since a std::shared_mutex may not be
        // locked twice by one thread; store_image_for_patient() reads `tags` directly for that
        // reason.
        const std::shared_lock lock(change_mutex);
        return {tags, reloads.load()};
    }

    // Calls `read` with the tags of the archives as they read now; what it answers must come from them alone. When
    // a reload that changes an archive begins meanwhile, `read` is called again once it has ended, and after a few
    // such tries StaleReferenceError says that the archives did not stand still.
    template <class Read>
    auto in_one_state(const Read& read)
    {
        // `read` runs at most three times and must be repeatable. An exception that it throws goes
        // straight to the caller, even when a reload has begun meanwhile.
        constexpr int tries = 3;
        for (int tried = 1;; ++tried) {
            const auto [settled_tags, changes] = settled_state();
            auto answer = read(*settled_tags);
            // The counter is raised before a source is touched, so an equal count means that no
            // changing reload began during the read. With 4 before and 5 after, the answer may mix
            // two states and is thrown away; the next settled_state() waits for the reload to end.
            if (reloads.load() == changes)
                return answer;
            if (tried == tries)
                throw StaleReferenceError("Die Archiveinstellungen wurden währenddessen geändert");
        }
    }

    // An archive whose own files now lead its settings to other data is opened anew, and what it handed out
    // before is refused, as after a save that re-points it. The files are read before the change begins, so that
    // a share that hangs holds no request up.
    void follow_moved_archives()
    {
        // Copies, so that the slow part below needs no lock.
        std::vector<SourceEntry> entries;
        std::shared_ptr<const ArchiveTags> known;
        {
            const std::shared_lock lock(change_mutex);
            entries = enabled_entries(config);
            known = tags;
        }
        auto next = archive_tags(types, entries, *known);
        // The usual case: nothing has moved, and requests are not held up by an exclusive lock.
        if (!next->differ_from(*known))
            return;
        // The check that follows compares pointers, not contents. load() and reload() put a new
        // object in place each time, and `known` keeps the old one alive, so a new object cannot
        // have the same address.
        const std::scoped_lock lock(change_mutex);
        // A save came in between and read the files itself.
        if (tags != known)
            return;
        const std::vector<std::string> moved = next->moved_since(*known);
        for (const std::string& key : moved)
            logging::warning("Datenquelle '{}' liest jetzt andere Daten: {}", key, next->location_of(key));
        // Raised first, so that a request already reading from the old archive finds a changed
        // count at its end and starts again.
        reloads.fetch_add(1);
        tags = std::move(next);
        // Shut before the sources change, so that an answer of the old archive is not kept as one
        // of the new.
        metadata.suspend();
        thumbnails.suspend();
        // The caches outside have no suspend(), so they are emptied twice: here, and again after
        // the reconnect for what was filled from the old data in between.
        drop_foreign_caches();
        lifecycle.reconnect(moved);
        thumbnails.resume();
        drop_foreign_caches();
        metadata.resume();
    }

    // Both functions take opened references, which the registry's prefetch methods prepare. They
    // run outside in_one_state(), as nobody receives their answers. Asking the archives one after
    // another keeps this background work from occupying several at once for one patient.
    Prefetcher prefetcher{
        [this](const std::string& id) { return directory(FanOut::sequential).get_patient_details(id); },
        [this](const std::string& path) { get_metadata(path); }};

    // Guards only `healthcheck`, so that starting and stopping it from different threads do not
    // collide.
    std::mutex healthcheck_mutex;
    std::optional<PeriodicTask> healthcheck;
};

namespace {

SourcePtr require_source(const SourceSet& sources, const std::string& key)
{
    SourcePtr source = sources.find(key);
    if (!source)
        throw NotFoundError(fmt::format("Datenquelle '{}' nicht gefunden", key));
    return source;
}

Json answer_or_error_by_source(const SourceSet& sources, const std::function<Json(BaseDataSource&)>& question)
{
    // Each source is asked in turn, and a failure becomes that source's entry, as in {"error":
    // "..."}, so that one broken archive does not hide the answers of the others.
    Json answers = Json::object();
    for (const SourcePtr& source : sources) {
        try {
            answers[source->key()] = question(*source);
        } catch (const std::exception& error) {
            answers[source->key()] = {{"error", error.what()}};
        }
    }
    return answers;
}

// The source and the file that a recording names, with `path` standing in for a missing file.
std::optional<Routed> route_by_record(const SourceSet& sources, const Json& record, const std::string& path)
{
    const SourcePtr source = sources.find(record_text(record, "source"));
    if (!source)
        return std::nullopt;
    std::string file = first_record_text(record, {"orig", "path"});
    if (file.empty())
        file = path;
    // make_image_ref("") gives just what the source puts before a local path. A file that already
    // begins with it loses it, because the source expects the local part alone.
    if (const std::string prefix = source->make_image_ref(""); file.starts_with(prefix))
        file.erase(0, prefix.size());
    return Routed{source, std::move(file)};
}

std::string bind_reference(const ArchiveTags& tags, const std::string& reference)
{
    // A reference for which the tags know no archive goes out unchanged.
    const std::string key = tags.key_named_by(reference);
    return key.empty() ? reference : tags.bind(reference, {key});
}

void bind_references(const ArchiveTags& tags, Json& recording)
{
    if (!recording.is_object())
        return;
    // The fields in which a recording can name a file. Missing fields and values that are not
    // strings are left alone.
    for (const char* key : {"path", "orig", "original_dicom_path", "preview_path"}) {
        if (const auto found = recording.find(key); found != recording.end() && found->is_string())
            *found = bind_reference(tags, found->get<std::string>());
    }
    if (const auto capabilities = recording.find("viewer_capabilities");
        capabilities != recording.end() && capabilities->is_object()) {
        // The viewers carry paths of their own, and the browser sends these back as well, so they
        // need the same binding.
        for (Json& viewer : *capabilities) {
            if (const auto path = viewer.find("path"); viewer.is_object() && path != viewer.end() && path->is_string())
                *path = bind_reference(tags, path->get<std::string>());
        }
    }
}

// The archives that a patient record draws on: its members', else its own.
std::vector<std::string> archives_of(const Json& record)
{
    // For a merged patient the keys of `sources` are the source keys; the member ids are not
    // needed here. A plain row has no such object and falls back to its own `source`.
    std::vector<std::string> keys;
    if (const Json& members = text::field(record, "sources"); members.is_object()) {
        for (const auto& [key, id] : members.items())
            keys.push_back(key);
    }
    if (keys.empty())
        keys.push_back(record_text(record, "source"));
    return keys;
}

// Binds the record's id to its archives, and each of its recordings' references to its own.
void bind_patient(const ArchiveTags& tags, Json& record)
{
    if (!record.is_object())
        return;
    // The id may belong to several archives at once and is bound to them together, so a change in
    // one of them concerns the whole merged patient.
    if (const auto id = record.find("id"); id != record.end() && id->is_string())
        *id = tags.bind(id->get<std::string>(), archives_of(record));
    if (const auto recordings = record.find("aufnahmen"); recordings != record.end() && recordings->is_array()) {
        for (Json& recording : *recordings)
            bind_references(tags, recording);
    }
}

std::optional<Json> bound_patient(const ArchiveTags& tags, std::optional<Json> record)
{
    if (record)
        bind_patient(tags, *record);
    return record;
}

} // namespace

// Only stores the settings and prepares the caches. Sources exist after load(), and are contacted
// by the calls that follow it.
DataSourceRegistry::DataSourceRegistry(SourceTypes types, Json config, const std::filesystem::path& cache_dir,
                                       std::uint64_t thumbnail_cache_bytes, std::size_t most_requests_per_source,
                                       std::size_t most_requests_together)
    : components_(std::make_unique<Components>(std::move(types), std::move(config), cache_dir, thumbnail_cache_bytes,
                                               most_requests_per_source, most_requests_together))
{
}

DataSourceRegistry::~DataSourceRegistry()
{
    // First of the three, as a pass under way could otherwise check or reconnect sources while
    // they are being closed.
    stop_healthcheck();
    // Before the sources close, so that no fetch under way fails on a closed source and none waiting starts on
    // one. A call that hangs in an archive is left to the time limit of the program's end.
    components_->prefetcher.stop();
    components_->lifecycle.shutdown();
}

void DataSourceRegistry::load()
{
    const std::scoped_lock lock(components_->change_mutex);
    const std::vector<SourceEntry> entries = enabled_entries(components_->config);
    // The stamp lies in the cache directory and outlasts the program, as the thumbnails do. It
    // shows at a start that the entries are no longer those for which the thumbnails were made.
    if (components_->stamp.is_outdated_by(entries)) {
        components_->thumbnails.suspend();
        components_->thumbnails.resume();
    }
    // Recorded only after the thumbnails were dealt with: if the program ends in between, the old
    // stamp is still there and the next start does it again.
    components_->stamp.record(entries);
    components_->tags = archive_tags(components_->types, entries, *components_->tags);
    components_->lifecycle.load(entries);
    components_->log_known_splits();
}

void DataSourceRegistry::configure()
{
    components_->lifecycle.configure();
}

void DataSourceRegistry::initialize()
{
    components_->lifecycle.initialize();
}

void DataSourceRegistry::initialize_in_background()
{
    components_->lifecycle.initialize_in_background([this] {
        const SourceSet sources = components_->lifecycle.sources();
        logging::info("Erster Kontakt zu den Datenquellen beendet: {} von {} erreichbar.",
                      sources.available_sources().size(), std::distance(sources.begin(), sources.end()));
    });
}

void DataSourceRegistry::start_healthcheck(std::chrono::milliseconds interval)
{
    const std::scoped_lock lock(components_->healthcheck_mutex);
    // Logged only at the first start; a further call replaces the running task with one of the new
    // interval.
    if (!components_->healthcheck)
        logging::info("Datenquellen-Healthcheck gestartet. Intervall={}s",
                      std::chrono::duration<double>(interval).count());
    // A pass leaves a slow archive's check running, so that the others are checked at every interval. Between the
    // passes, an archive that went down is checked again within a second and then less and less often.
    constexpr std::chrono::milliseconds tick{1000};
    // With an interval of 30 s the task wakes every second, rechecks the sources that are down and
    // makes a full pass once 30 s have gone by. With 500 ms it wakes at that rate. The steady
    // clock keeps changes of the system time from bringing a pass forward or delaying it.
    components_->healthcheck.emplace(
        std::min(interval, tick),
        [this, interval, last_pass = std::chrono::steady_clock::now()]() mutable {
            const auto now = std::chrono::steady_clock::now();
            if (now - last_pass < interval) {
                components_->lifecycle.recheck_sources_down();
                return;
            }
            // Set before the work, so that the time a pass takes counts towards the next interval.
            last_pass = now;
            // Before the check, so that the check already meets the archives at their new place.
            components_->follow_moved_archives();
            components_->lifecycle.run_healthcheck(HealthcheckPass::returns_at_once);
        },
        "data-source-healthcheck");
}

void DataSourceRegistry::stop_healthcheck()
{
    const std::scoped_lock lock(components_->healthcheck_mutex);
    components_->healthcheck.reset();
}

void DataSourceRegistry::run_healthcheck()
{
    components_->follow_moved_archives();
    components_->lifecycle.run_healthcheck();
}

Json DataSourceRegistry::reload(Json config)
{
    Components& parts = *components_;
    const std::scoped_lock lock(parts.change_mutex);
    // Read before `config` is moved away below.
    const std::vector<SourceEntry> entries = enabled_entries(config);
    auto tags = archive_tags(parts.types, entries, *parts.tags);
    // Raised only when the tags differ, and before a source is touched. Saving a setting that
    // changes no archive's data thus lets running requests finish without a repeat.
    if (tags->differ_from(*parts.tags))
        parts.reloads.fetch_add(1);
    // An archive whose own files lead it elsewhere changes as much as one whose settings do.
    const bool archives_change = !tags->moved_since(*parts.tags).empty() || parts.stamp.is_outdated_by(entries);
    // From here on the new tags stand while the old sources still answer. settled_state() hides
    // this, as it waits for the exclusive lock to be released.
    parts.tags = std::move(tags);
    parts.config = std::move(config);

    // The caches stay shut for the whole rebuild, during which old and new archives both answer.
    parts.metadata.suspend();
    if (archives_change) {
        parts.thumbnails.suspend();
        parts.drop_foreign_caches();
    }
    // Must follow the is_outdated_by() test above: once the entries are recorded, they count as
    // the known state and the test would find no difference.
    parts.stamp.record(entries);
    parts.lifecycle.reload(entries);
    if (archives_change) {
        // Opened only after the sources were exchanged, so that new thumbnails come from the new
        // archives. The outside caches are emptied a second time for what they took in during the
        // rebuild.
        parts.thumbnails.resume();
        parts.drop_foreign_caches();
    }
    parts.metadata.resume();
    parts.log_known_splits();
    // Safe to call with the lock held, because get_status() takes its sources from the lifecycle
    // and does not lock `change_mutex`.
    return get_status();
}

std::shared_ptr<void> DataSourceRegistry::on_archives_changed(std::function<void()> drop)
{
    const std::shared_ptr<ForeignCaches>& caches = components_->foreign_caches;
    const std::scoped_lock lock(caches->mutex);
    const auto added = caches->drops.insert(caches->drops.end(), std::move(drop));
    // The handle holds a null pointer, so testing it as a bool gives false even while the
    // registration stands. Its deleter runs all the same when the last copy goes. The weak pointer
    // lets a handle be released after the registry is gone, when there is nothing left to erase.
    return {nullptr, [kept = std::weak_ptr(caches), added](void*) {
                if (const auto owner = kept.lock()) {
                    const std::scoped_lock owner_lock(owner->mutex);
                    owner->drops.erase(added);
                }
            }};
}

SourceSet DataSourceRegistry::sources() const
{
    return components_->lifecycle.sources();
}

std::uint64_t DataSourceRegistry::settled_reload_count() const
{
    // Waits for a reload under way, unlike reload_count(). A caller can take this count before
    // reading and compare it with reload_count() afterwards, which is the test that in_one_state()
    // makes.
    const std::shared_lock lock(components_->change_mutex);
    return components_->reloads.load();
}

std::uint64_t DataSourceRegistry::reload_count() const
{
    return components_->reloads.load();
}

Json DataSourceRegistry::get_status() const
{
    Json status = Json::object();
    for (const SourcePtr& source : sources())
        status[source->key()] = source->get_status();
    return status;
}

Json DataSourceRegistry::get_folder_problems() const
{
    Json problems = Json::object();
    for (const SourcePtr& source : sources()) {
        // Only sources that report a problem get an entry, so an empty object means that none did.
        if (auto problem = source->folder_problem())
            problems[source->key()] = std::move(*problem);
    }
    return problems;
}

std::vector<Json> DataSourceRegistry::list_patients(const std::string& query, int limit)
{
    return search_patients(query, limit).patients;
}

PatientSearch DataSourceRegistry::search_patients(const std::string& query, int limit)
{
    return components_->in_one_state([&](const ArchiveTags& tags) {
        const PatientDirectory directory = components_->directory();
        // One directory serves the whole try: it is asked first and then tells which sources did
        // not answer that question. It is made inside the lambda, so that a repeated try sees the
        // new sources.
        PatientSearch search{directory.list_patients(query, limit), {}};
        for (Json& row : search.patients)
            bind_patient(tags, row);
        for (const std::string& key : directory.unanswered_sources())
            search.unanswered.push_back(source_title(directory.sources(), key));
        return search;
    });
}

std::optional<Json> DataSourceRegistry::get_patient_details(const std::string& patient_id)
{
    return components_->in_one_state([&](const ArchiveTags& tags) {
        // The id is opened and the answer bound with the same tags, so that what goes out belongs
        // to the state it was read in.
        return bound_patient(tags,
                             components_->directory_for(tags, patient_id).get_patient_details(tags.open(patient_id)));
    });
}

std::optional<Json> DataSourceRegistry::get_patient_by_guid(const std::string& guid)
{
    return components_->in_one_state([&](const ArchiveTags& tags) {
        return bound_patient(tags, components_->directory().get_patient_by_guid(guid));
    });
}

std::vector<Json> DataSourceRegistry::list_patient_images_by_guid(const std::string& guid)
{
    return components_->in_one_state([&](const ArchiveTags& tags) {
        std::vector<Json> recordings = components_->directory().list_patient_images_by_guid(guid);
        for (Json& recording : recordings)
            bind_references(tags, recording);
        return recordings;
    });
}

std::optional<Json> DataSourceRegistry::find_patient_for_sso(const ExternalIdentity& identity)
{
    return components_->in_one_state([&](const ArchiveTags& tags) {
        const PatientDirectory directory = components_->directory();
        std::optional<Json> found = tavrinox::find_patient_for_sso(directory, identity);
        // Nobody found while an archive did not answer is no patient missing: the caller learns which archive.
        if (!found) {
            // Silent archives matter only when nobody was found; a patient who was found is
            // returned even if another archive did not answer.
            std::vector<std::string> silent;
            for (const std::string& key : directory.unanswered_sources())
                silent.push_back(source_title(directory.sources(), key));
            if (!silent.empty())
                throw ArchiveNotAnsweringError(silent);
        }
        return bound_patient(tags, std::move(found));
    });
}

std::optional<Json> DataSourceRegistry::find_patient_by_external_id(const std::string& source_key,
                                                                    const std::string& id_value,
                                                                    const std::string& id_field)
{
    return components_->in_one_state([&](const ArchiveTags& tags) -> std::optional<Json> {
        const SourcePtr source = sources().find(source_key);
        if (!source)
            return std::nullopt;
        const SourceTurns::Turn turn = components_->turns.enter(source);
        std::optional<Json> row = tavrinox::find_patient_by_external_id(*source, id_value, id_field);
        // A row without `source` gives archives_of() nothing to go by, so its id is bound to the
        // source that was asked.
        if (row && row->is_object() && !row->contains("source")) {
            if (const auto id = row->find("id"); id != row->end() && id->is_string())
                *id = tags.bind(id->get<std::string>(), {source->key()});
            return row;
        }
        return bound_patient(tags, std::move(row));
    });
}

std::optional<Json> DataSourceRegistry::find_registry_patient_for_source_patient(const Json& source_patient)
{
    return components_->in_one_state([&](const ArchiveTags& tags) {
        // A copy for each try, because its id is opened in place; the caller's record keeps the
        // bound id that a second try needs.
        Json row = source_patient;
        const std::string bound_id = record_text(row, "id");
        if (const auto id = row.find("id"); row.is_object() && id != row.end() && id->is_string())
            *id = tags.open(id->get<std::string>());
        return bound_patient(tags,
                             components_->directory_for(tags, bound_id).find_registry_patient_for_source_patient(row));
    });
}

std::string DataSourceRegistry::receiver_patient_id(const Json& patient)
{
    // The patient may come with bound ids, since the comparison removes the binding from both
    // sides.
    return tavrinox::receiver_patient_id(sources(), patient);
}

void DataSourceRegistry::read_path(const std::string& path, const std::function<void(const Routed&)>& read)
{
    // `read` may be called more than once and has to be able to start over, for example by
    // discarding what it wrote. The returned value has no meaning; in_one_state() stores the
    // answer in a variable, which could not be void.
    components_->in_one_state([&](const ArchiveTags& tags) {
        const auto [routed, turn] = components_->route(tags, path);
        read(routed);
        return true;
    });
}

ImageResult DataSourceRegistry::get_image_stream(const std::string& path, const RequestedFormat& format)
{
    return components_->in_one_state([&](const ArchiveTags& tags) {
        // The turn is held until the source has returned its result and ends with this lambda.
        const auto [routed, turn] = components_->route(tags, path);
        return routed.source->get_image_stream(routed.local, format);
    });
}

ImageResult DataSourceRegistry::get_original_dicom_stream(const std::string& path, DicomVariant variant)
{
    return components_->in_one_state([&](const ArchiveTags& tags) {
        const auto [routed, turn] = components_->route(tags, path);
        // The source is asked first whether it has an original for this image, so that one without
        // gives NotFoundError and not whatever its stream call would do.
        const Json capabilities = routed.source->get_viewer_capabilities(routed.local, Json::object());
        if (!text::truthy(text::field(text::field(capabilities, "dicom"), "available")))
            throw NotFoundError("Quelle stellt kein Original-DICOM bereit: " + path);
        return routed.source->get_original_dicom_stream(routed.local, variant);
    });
}

ImageResult DataSourceRegistry::get_preferred_viewer_stream(const std::string& path, ViewerStream stream,
                                                            const RequestedFormat& format, DicomVariant variant)
{
    return stream == ViewerStream::original_dicom ? get_original_dicom_stream(path, variant)
                                                  : get_image_stream(path, format);
}

ImageResult DataSourceRegistry::get_thumbnail_stream(const std::string& path)
{
    return components_->in_one_state([&](const ArchiveTags& tags) {
        // Declared outside the callback that fills it, so that the turn is still held when the
        // cache goes on to read from the source.
        std::optional<SourceTurns::Turn> turn;
        return components_->thumbnails.get([&] {
            auto [routed, taken] = components_->route(tags, path);
            turn.emplace(std::move(taken));
            return routed;
        });
    });
}

Json DataSourceRegistry::get_metadata(const std::string& path)
{
    // Opened before it reaches the cache, as the prefetched paths are, so that a request finds the
    // entry that a prefetch left.
    return components_->in_one_state(
        [&](const ArchiveTags& tags) { return components_->get_metadata(tags.open(path)); });
}

Json DataSourceRegistry::get_viewer_capabilities(const std::string& bound_path, const Json& bound_record)
{
    return components_->in_one_state([&](const ArchiveTags& tags) {
        const std::string path = tags.open(bound_path);
        Json record = bound_record;
        // The record's own references are opened as well, since the source reads the record and
        // knows nothing of the binding.
        for (const char* key : {"orig", "path"}) {
            if (const auto found = record.find(key); record.is_object() && found != record.end() && found->is_string())
                *found = tags.open(found->get<std::string>());
        }
        const SourceSet loaded = sources();
        // From the surest hint to the weakest: a source key in the path itself, then the source
        // that the record names, and last the archives' own claims to the path.
        std::optional<Routed> routed = loaded.split_source_prefixed_path(path);
        if (!routed)
            routed = route_by_record(loaded, record, path);
        if (!routed)
            routed = loaded.resolve_source_for_path(path);
        const SourceTurns::Turn turn = components_->turns.enter(routed->source);
        Json capabilities = routed->source->get_viewer_capabilities(routed->local, record);
        // bind_references() looks for the viewers inside a recording, so the bare capabilities are
        // wrapped as one and taken out again.
        Json wrapper = {{"viewer_capabilities", std::move(capabilities)}};
        bind_references(tags, wrapper);
        return wrapper["viewer_capabilities"];
    });
}

std::vector<Json> DataSourceRegistry::get_findings_for_image_path(const std::string& bound_path)
{
    const std::string path = components_->settled_state().first->open(bound_path);
    // Only the archive that shows the image is asked: another can have the same path for someone else.
    const SourceSet loaded = sources();
    // Three cases: an owner is asked alone and with its local path; a path that is claimed but has
    // no clear owner gives no findings; a path that nobody claims goes unchanged to the available
    // sources.
    const std::optional<Routed> owner = loaded.find_source_for_path(path);
    if (!owner && !loaded.claimants_of_path(path).empty())
        return {};
    std::vector<SourcePtr> asked = loaded.available_sources();
    // An owner that is not available is missing from this list already, so nobody is asked and the
    // answer is empty.
    if (owner)
        std::erase_if(asked, [&](const SourcePtr& source) { return source != owner->source; });
    return ask_all(asked, "get_findings_for_image_path", [local = owner ? owner->local : path](BaseDataSource& source) {
        return source.get_findings_for_image_path(local);
    });
}

std::vector<WriteTarget> DataSourceRegistry::get_writable_patient_sources(const std::string& patient_id)
{
    return components_->in_one_state([&](const ArchiveTags& tags) {
        std::vector<WriteTarget> targets =
            tavrinox::get_writable_patient_sources(components_->directory_for(tags, patient_id), tags.open(patient_id));
        // Each target is a patient in one archive, so its id is bound to that archive and not to
        // the others of the merged patient.
        for (WriteTarget& target : targets)
            target.patient_id = tags.bind(target.patient_id, {target.source});
        return targets;
    });
}

std::string DataSourceRegistry::resolve_write_target_for_patient(const std::string& patient_id,
                                                                 const std::string& requested_source)
{
    return components_->in_one_state([&](const ArchiveTags& tags) {
        const std::string member = tavrinox::resolve_write_target_for_patient(
            components_->directory_for(tags, patient_id), tags.open(patient_id), requested_source);
        // The member has the form "<source key>:<local id>"; the part before the colon is the
        // archive to bind it to.
        return tags.bind(member, {source_key_of(member, ":")});
    });
}

Json DataSourceRegistry::store_image_for_patient(const std::string& patient_id, const UploadedImage& image,
                                                 Json metadata, const std::string& requested_source,
                                                 const std::string& shown_name)
{
    // Held for the whole import instead of using in_one_state(), because a repeated try could
    // store the image twice. A reload waits until the import has ended.
    const std::shared_lock lock(components_->change_mutex);
    return tavrinox::store_image_for_patient(components_->directory_for(*components_->tags, patient_id),
                                             components_->tags->open(patient_id), image, std::move(metadata),
                                             requested_source, shown_name);
}

bool DataSourceRegistry::patient_supports_image_storage(const std::string& bound_id) const
{
    const auto tags = components_->settled_state().first;
    // An id from an earlier state of its archive gives false and is not opened, as it could name
    // another patient there now.
    if (!tags->is_current(bound_id))
        return false;
    const auto routed = sources().split_global_id(tags->open(bound_id));
    try {
        // An id that does not split into a loaded source and a local id gives false, as does a
        // source that throws.
        return routed && routed->source->can_store_images();
    } catch (const std::exception&) {
        return false;
    }
}

Json DataSourceRegistry::prepare_volume(const std::string& path)
{
    return components_->in_one_state([&](const ArchiveTags& tags) {
        const auto [routed, turn] = components_->route(tags, path);
        Json job = routed.source->prepare_volume(routed.local);
        // Asking for the status of the job needs the source key as well as the job id, so the key
        // is added here. An empty answer stays empty.
        if (job.is_object() && !job.empty())
            job["source"] = routed.source->key();
        return job;
    });
}

Json DataSourceRegistry::get_volume_prepare_status(const std::string& source_key, const std::string& job_id)
{
    return require_source(sources(), source_key)->get_volume_prepare_status(job_id);
}

Json DataSourceRegistry::get_source_volume_caches()
{
    return answer_or_error_by_source(sources(), &BaseDataSource::get_volume_cache_status);
}

Json DataSourceRegistry::clear_source_volume_caches(const std::string& bound_path, const std::string& source_key)
{
    const std::string path = components_->settled_state().first->open(bound_path);
    const auto clear = [&](BaseDataSource& source) { return source.clear_volume_cache(path); };
    // Without a key the sources are asked one by one and a failure is noted under its source. With
    // a key, an unknown source or a failing clear throws to the caller.
    if (source_key.empty())
        return answer_or_error_by_source(sources(), clear);
    return {{source_key, clear(*require_source(sources(), source_key))}};
}

Json DataSourceRegistry::get_available_source_types() const
{
    return tavrinox::get_available_source_types(components_->types);
}

Json DataSourceRegistry::get_settings_schemas() const
{
    return tavrinox::get_settings_schemas(components_->types);
}

Json DataSourceRegistry::get_settings_schemas_only_configured() const
{
    // Locked because reload() moves a new section into `config`.
    const std::shared_lock lock(components_->change_mutex);
    return get_configured_settings_schemas(components_->types, sources(), components_->config);
}

ValidationResult DataSourceRegistry::validate_source_settings(const std::string& instance_key, const Json& config) const
{
    return tavrinox::validate_source_settings(components_->types, sources(), instance_key, config);
}

ConnectionTestResult DataSourceRegistry::test_source_settings(const std::string& instance_key, const Json& config) const
{
    return tavrinox::test_source_settings(components_->types, sources(), instance_key, config);
}

void DataSourceRegistry::prefetch_patient_details(const std::vector<Json>& bound_patients, int limit)
{
    // Ids that are no longer current are dropped silently, as a prefetch is only a convenience.
    // The limit applies to what is left: of 12 patients with 2 outdated ids and a limit of 10, the
    // other 10 are fetched.
    const auto tags = components_->settled_state().first;
    std::vector<Json> patients;
    for (const Json& patient : bound_patients) {
        const Json& id = text::field(patient, "id");
        if (!id.is_string() || !tags->is_current(id.get<std::string>()))
            continue;
        // The queue gets copies with opened ids, and the caller's list keeps its bound ones.
        patients.push_back(patient);
        patients.back()["id"] = tags->open(id.get<std::string>());
    }
    components_->prefetcher.prefetch_patient_details(patients, limit);
}

void DataSourceRegistry::prefetch_recent_image_metadata(const std::string& bound_id, int days)
{
    const auto tags = components_->settled_state().first;
    // Tested before opening, so that an id of an earlier state does not fill the cache with
    // another patient's images.
    if (tags->is_current(bound_id))
        components_->prefetcher.prefetch_recent_image_metadata(tags->open(bound_id), days);
}

bool DataSourceRegistry::is_current(const std::string& bound) const
{
    return components_->settled_state().first->is_current(bound);
}

} // namespace tavrinox
