#include "services/data_sources/registry/registry.h"

#include <atomic>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/const.h"
#include "platform/errors.h"
#include "platform/logging/logging.h"
#include "platform/text/strings.h"
#include "platform/threads/periodic_task.h"
#include "services/data_sources/registry/archive_stamp.h"
#include "services/data_sources/registry/metadata_cache.h"
#include "services/data_sources/registry/patient_lookup.h"
#include "services/data_sources/registry/prefetcher.h"
#include "services/data_sources/registry/settings_administration.h"
#include "services/data_sources/registry/source_lifecycle.h"
#include "services/data_sources/registry/thumbnail_cache.h"
#include "services/data_sources/registry/write_targets.h"

namespace tavrinox {

// The caches of archive content that are kept outside the registry.
struct ForeignCaches {
    std::mutex mutex;
    std::list<std::function<void()>> drops;
};

struct DataSourceRegistry::Components {
    Components(SourceTypes source_types, Json section, const os::Path& cache_dir, std::uint64_t thumbnail_bytes)
        : types(std::move(source_types))
        , config(std::move(section))
        , thumbnails(cache_dir / "thumbnails", DATA_SOURCE_THUMBNAIL_CACHE_MAX_FILES, thumbnail_bytes)
        , stamp(cache_dir / "sources.stamp")
        , members(cache_dir / "patient_members.jsonl")
    {
    }

    PatientDirectory directory(FanOut mode = FanOut::parallel) { return {lifecycle.sources(), members, mode}; }

    // Kept under the reference with the key of the source that answered: a path without one can lead to
    // another archive later, as archives come and go.
    Json get_metadata(const std::string& path)
    {
        Routed routed;
        const auto locate = [&] {
            routed = lifecycle.sources().resolve_source_for_path(path);
            return routed.source->make_image_ref(routed.local);
        };
        return metadata.get(locate, [&] {
            Json answer = routed.source->get_metadata(routed.local);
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
        const std::scoped_lock lock(foreign_caches->mutex);
        for (const auto& drop : foreign_caches->drops)
            drop();
    }

    const SourceTypes types;
    SourceLifecycle lifecycle{types};

    // Held by whatever changes the sources. An import shares it, so that its archive cannot be
    // exchanged between finding the patient and writing the image.
    std::shared_mutex change_mutex;
    // Raised under `change_mutex` before a reload touches any source.
    std::atomic<std::uint64_t> reloads{0};
    Json config;
    // Shared with the handles of on_archives_changed(), which may outlive the registry.
    const std::shared_ptr<ForeignCaches> foreign_caches = std::make_shared<ForeignCaches>();

    ThumbnailCache thumbnails;
    ArchiveStamp stamp;
    MemberIndex members;
    MetadataCache metadata{DATA_SOURCE_METADATA_CACHE_TTL, DATA_SOURCE_METADATA_CACHE_MAX};

    Prefetcher prefetcher{
        [this](const std::string& id) { return directory(FanOut::sequential).get_patient_details(id); },
        [this](const std::string& path) { get_metadata(path); }};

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
    if (const std::string prefix = source->make_image_ref(""); file.starts_with(prefix))
        file.erase(0, prefix.size());
    return Routed{source, std::move(file)};
}

} // namespace

DataSourceRegistry::DataSourceRegistry(SourceTypes types, Json config, const std::filesystem::path& cache_dir,
                                       std::uint64_t thumbnail_cache_bytes)
    : components_(std::make_unique<Components>(std::move(types), std::move(config), cache_dir, thumbnail_cache_bytes))
{
}

DataSourceRegistry::~DataSourceRegistry()
{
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
    if (components_->stamp.is_outdated_by(entries)) {
        components_->thumbnails.suspend();
        components_->thumbnails.resume();
    }
    components_->stamp.record(entries);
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
    if (!components_->healthcheck)
        logging::info("Datenquellen-Healthcheck gestartet. Intervall={}s",
                      std::chrono::duration<double>(interval).count());
    components_->healthcheck.emplace(interval, [this] { run_healthcheck(); }, "data-source-healthcheck");
}

void DataSourceRegistry::stop_healthcheck()
{
    const std::scoped_lock lock(components_->healthcheck_mutex);
    components_->healthcheck.reset();
}

void DataSourceRegistry::run_healthcheck()
{
    components_->lifecycle.run_healthcheck();
}

Json DataSourceRegistry::reload(Json config)
{
    Components& parts = *components_;
    const std::scoped_lock lock(parts.change_mutex);
    parts.reloads.fetch_add(1);
    const std::vector<SourceEntry> entries = enabled_entries(config);
    parts.config = std::move(config);

    // The caches stay shut for the whole rebuild, during which old and new archives both answer.
    const bool archives_change = parts.stamp.is_outdated_by(entries);
    parts.metadata.suspend();
    if (archives_change) {
        parts.thumbnails.suspend();
        parts.drop_foreign_caches();
    }
    parts.stamp.record(entries);
    parts.lifecycle.reload(entries);
    if (archives_change) {
        parts.thumbnails.resume();
        parts.drop_foreign_caches();
    }
    parts.metadata.resume();
    parts.log_known_splits();
    return get_status();
}

std::shared_ptr<void> DataSourceRegistry::on_archives_changed(std::function<void()> drop)
{
    const std::shared_ptr<ForeignCaches>& caches = components_->foreign_caches;
    const std::scoped_lock lock(caches->mutex);
    const auto added = caches->drops.insert(caches->drops.end(), std::move(drop));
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
        if (auto problem = source->folder_problem())
            problems[source->key()] = std::move(*problem);
    }
    return problems;
}

std::vector<Json> DataSourceRegistry::list_patients(const std::string& query, int limit)
{
    return components_->directory().list_patients(query, limit);
}

std::optional<Json> DataSourceRegistry::get_patient_details(const std::string& patient_id)
{
    return components_->directory().get_patient_details(patient_id);
}

std::optional<Json> DataSourceRegistry::get_patient_by_guid(const std::string& guid)
{
    return components_->directory().get_patient_by_guid(guid);
}

std::vector<Json> DataSourceRegistry::list_patient_images_by_guid(const std::string& guid)
{
    return components_->directory().list_patient_images_by_guid(guid);
}

std::optional<Json> DataSourceRegistry::find_patient_for_sso(const ExternalIdentity& identity)
{
    return tavrinox::find_patient_for_sso(components_->directory(), identity);
}

std::optional<Json> DataSourceRegistry::find_patient_by_external_id(const std::string& source_key,
                                                                    const std::string& id_value,
                                                                    const std::string& id_field)
{
    const SourcePtr source = sources().find(source_key);
    return source ? tavrinox::find_patient_by_external_id(*source, id_value, id_field) : std::nullopt;
}

std::optional<Json> DataSourceRegistry::find_registry_patient_for_source_patient(const Json& source_patient)
{
    return components_->directory().find_registry_patient_for_source_patient(source_patient);
}

ImageResult DataSourceRegistry::get_image_stream(const std::string& path, const RequestedFormat& format)
{
    const auto [source, local_path] = sources().resolve_source_for_path(path);
    return source->get_image_stream(local_path, format);
}

ImageResult DataSourceRegistry::get_original_dicom_stream(const std::string& path, DicomVariant variant)
{
    const auto [source, local_path] = sources().resolve_source_for_path(path);
    const Json capabilities = source->get_viewer_capabilities(local_path, Json::object());
    if (!text::truthy(text::field(text::field(capabilities, "dicom"), "available")))
        throw NotFoundError("Quelle stellt kein Original-DICOM bereit: " + path);
    return source->get_original_dicom_stream(local_path, variant);
}

ImageResult DataSourceRegistry::get_preferred_viewer_stream(const std::string& path, ViewerStream stream,
                                                            const RequestedFormat& format, DicomVariant variant)
{
    return stream == ViewerStream::original_dicom ? get_original_dicom_stream(path, variant)
                                                  : get_image_stream(path, format);
}

ImageResult DataSourceRegistry::get_thumbnail_stream(const std::string& path)
{
    return components_->thumbnails.get([&] { return sources().resolve_source_for_path(path); });
}

Json DataSourceRegistry::get_metadata(const std::string& path)
{
    return components_->get_metadata(path);
}

Json DataSourceRegistry::get_viewer_capabilities(const std::string& path, const Json& record)
{
    const SourceSet loaded = sources();
    std::optional<Routed> routed = loaded.split_source_prefixed_path(path);
    if (!routed)
        routed = route_by_record(loaded, record, path);
    if (!routed)
        routed = loaded.resolve_source_for_path(path);
    return routed->source->get_viewer_capabilities(routed->local, record);
}

std::vector<Json> DataSourceRegistry::get_findings_for_image_path(const std::string& path)
{
    // Only the archive that shows the image is asked: another can have the same path for someone else.
    const SourceSet loaded = sources();
    const std::optional<Routed> owner = loaded.find_source_for_path(path);
    if (!owner && !loaded.claimants_of_path(path).empty())
        return {};
    std::vector<SourcePtr> asked = loaded.available_sources();
    if (owner)
        std::erase_if(asked, [&](const SourcePtr& source) { return source != owner->source; });
    return ask_all(asked, "get_findings_for_image_path", [&](BaseDataSource& source) {
        return source.get_findings_for_image_path(owner ? owner->local : path);
    });
}

std::vector<WriteTarget> DataSourceRegistry::get_writable_patient_sources(const std::string& patient_id)
{
    return tavrinox::get_writable_patient_sources(components_->directory(), patient_id);
}

std::string DataSourceRegistry::resolve_write_target_for_patient(const std::string& patient_id,
                                                                 const std::string& requested_source)
{
    return tavrinox::resolve_write_target_for_patient(components_->directory(), patient_id, requested_source);
}

Json DataSourceRegistry::store_image_for_patient(const std::string& patient_id, const UploadedImage& image,
                                                 Json metadata, const std::string& requested_source,
                                                 const std::string& shown_name)
{
    const std::shared_lock lock(components_->change_mutex);
    return tavrinox::store_image_for_patient(components_->directory(), patient_id, image, std::move(metadata),
                                             requested_source, shown_name);
}

bool DataSourceRegistry::patient_supports_image_storage(const std::string& patient_id) const
{
    const auto routed = sources().split_global_id(patient_id);
    try {
        return routed && routed->source->can_store_images();
    } catch (const std::exception&) {
        return false;
    }
}

Json DataSourceRegistry::prepare_volume(const std::string& path)
{
    const auto [source, local_path] = sources().resolve_source_for_path(path);
    Json job = source->prepare_volume(local_path);
    if (job.is_object() && !job.empty())
        job["source"] = source->key();
    return job;
}

Json DataSourceRegistry::get_volume_prepare_status(const std::string& source_key, const std::string& job_id)
{
    return require_source(sources(), source_key)->get_volume_prepare_status(job_id);
}

Json DataSourceRegistry::get_source_volume_caches()
{
    return answer_or_error_by_source(sources(), &BaseDataSource::get_volume_cache_status);
}

Json DataSourceRegistry::clear_source_volume_caches(const std::string& path, const std::string& source_key)
{
    const auto clear = [&](BaseDataSource& source) { return source.clear_volume_cache(path); };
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

void DataSourceRegistry::prefetch_patient_details(const std::vector<Json>& patients, int limit)
{
    components_->prefetcher.prefetch_patient_details(patients, limit);
}

void DataSourceRegistry::prefetch_recent_image_metadata(const std::string& patient_id, int days)
{
    components_->prefetcher.prefetch_recent_image_metadata(patient_id, days);
}

} // namespace tavrinox
