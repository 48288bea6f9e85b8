#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/const.h"
#include "platform/errors.h"
#include "services/data_sources/registry/archive_binding.h"
#include "services/data_sources/registry/source_set.h"
#include "services/data_sources/source/base.h"
#include "services/data_sources/source/source_type.h"

namespace tavrinox {

// What a viewer asks to be sent: the image, or the original DICOM.
enum class ViewerStream { image, original_dicom };

// What a practice-management system knows of a patient. Each part may be empty.
struct ExternalIdentity {
    std::string patid{};
    std::string firstname{};
    std::string lastname{};
    std::string birthday{};
};

// An archive that may receive an image for a patient.
struct WriteTarget {
    std::string source;
    std::string title;
    std::string patient_id; // The patient's id in that archive, "<source>:<local id>".
    // The target record's own "Nachname, Vorname" and birth date, which show whom the image would go to.
    std::string name;
    std::string geburtsdatum;
    int priority = DEFAULT_WRITE_PRIORITY;
    bool is_default = false;
};

void to_json(Json& json, const WriteTarget& target);

// The record that an upload would go to is not the one that the page named: the archive changed since.
class WriteTargetChangedError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// A registry id that names no person, such as one of the number-and-birth-date form handed out before, or one
// whose spelling now fits several persons: it opens nobody, and the patient is found again by a search.
class UnknownPatientIdError : public AmbiguousError {
public:
    UnknownPatientIdError()
        : AmbiguousError("Bitte den Patienten neu suchen.")
    {
    }
};

// An archive that could hold the records of a patient did not answer, or answered with an error: the patient is not
// opened, since what the others hold could be another person's, or not all of theirs.
class ArchiveNotAnsweringError : public BusyError {
public:
    explicit ArchiveNotAnsweringError(const std::vector<std::string>& archives)
        : BusyError(fmt::format("{} '{}' {} nicht. Bitte später erneut versuchen.",
                                archives.size() == 1 ? "Das Archiv" : "Die Archive", fmt::join(archives, "', '"),
                                archives.size() == 1 ? "antwortet" : "antworten"))
    {
    }
};

// A page of the patient list, with the archives whose patients may be missing from it because they did not answer.
struct PatientSearch {
    std::vector<Json> patients;
    std::vector<std::string> unanswered; // The archives' names.
};

// The one way to the archives. Thread-safe.
//
// A `patient_id` is "registry:..." for a patient merged across archives, or "<source>:<local id>".
// A `path` is an image reference, or a bare path that an available source claims; one that no
// source owns fails with NotFoundError. Operations that ask several sources log a failing one and
// go on without it; operations that are routed to one source let its errors through, and fail with BusyError at
// once while that source is late for a search or already has its share of waiting requests.
//
// Every id and reference that the registry hands out is bound to the state of the archives that it comes from
// (see archive_binding.h), and is opened only in that state: once a save has changed which data one of its
// archives reads, it fails with StaleReferenceError, as does an answer during which such a save began.
class DataSourceRegistry {
public:
    // `config` is the DATA_SOURCES section. Creates the thumbnail folder inside `cache_dir`, whose thumbnails take
    // at most `thumbnail_cache_bytes`. At most `most_requests_per_source` requests wait for one source at once, and
    // `most_requests_together` for all of them (see source_turns.h): a quarter and half of the handlers, so that one
    // archive that hangs leaves room to the others, and all of them leave the rest to logins and pages.
    DataSourceRegistry(SourceTypes types, Json config, const std::filesystem::path& cache_dir,
                       std::uint64_t thumbnail_cache_bytes = std::uint64_t{DATA_SOURCE_THUMBNAIL_CACHE_MAX_MB} << 20,
                       std::size_t most_requests_per_source = DEFAULT_SERVER_THREADS / 4,
                       std::size_t most_requests_together = DEFAULT_SERVER_THREADS / 2);
    // Stops the background work and shuts the sources down.
    ~DataSourceRegistry();

    // Lifecycle. Start-up calls load, configure, one of the two initialisations and start_healthcheck once, in this
    // order.

    void load();
    void configure();
    void initialize();
    // The sources' first contact, each on a thread of its own: returns at once, and a source counts as unavailable
    // until its archive has answered. Logs when all have answered or failed, each within its own time limits.
    void initialize_in_background();
    // Checks every source at each `interval`, and one that went down meanwhile soon after (see
    // SourceLifecycle::recheck_sources_down()).
    void start_healthcheck(std::chrono::milliseconds interval);
    void stop_healthcheck();
    // One pass, whose checks run side by side; returns when they have ended. The pass of start_healthcheck() does
    // not wait for them, so that an archive that is slow to answer is checked no less often than the others.
    void run_healthcheck();
    // Rebuilds the sources from a new DATA_SOURCES section and returns get_status().
    Json reload(Json config);
    // `drop` empties a cache of archive content that is kept elsewhere. It is called before and
    // after every reload that changes or removes an entry, until the returned handle is destroyed,
    // and must neither reload in turn nor destroy that handle.
    [[nodiscard]] std::shared_ptr<void> on_archives_changed(std::function<void()> drop);

    SourceSet sources() const;
    // Counts the reloads begun so far that change which data an archive reads; one that changes only labels, order,
    // write priorities, timeouts or passwords does not count. Waits for one that is under way, so that the sources
    // are whole at the count it answers. Work that must see one state of the archives from start to end (an export)
    // takes this count when it begins and compares reload_count() with it as it goes: any difference means that
    // such a reload has begun since.
    std::uint64_t settled_reload_count() const;
    // The same without waiting.
    std::uint64_t reload_count() const;
    // Whether an id or a reference that the registry handed out still names what it named then. Asks no archive.
    bool is_current(const std::string& bound) const;
    // Calls `read` with the source and the local path of the reference, in one state of the archives: see above.
    void read_path(const std::string& path, const std::function<void(const Routed&)>& read);
    // Source key to status, in configuration order. Never waits for an archive.
    Json get_status() const;
    // Source key to the text of its folder_problem(), for the sources that have one.
    Json get_folder_problems() const;

    // Patients

    // Merged across the available sources, newest recording first.
    std::vector<Json> list_patients(const std::string& query = {}, int limit = 20);
    PatientSearch search_patients(const std::string& query = {}, int limit = 20);
    // With `aufnahmen`, newest first, each marked with its source and viewer capabilities. UnknownPatientIdError
    // for a registry id that names no person, and ArchiveNotAnsweringError while an archive that the patient was
    // read in does not answer, also the one archive that a source's id is routed to, when it is unavailable or
    // fails to read; every operation that takes a patient id fails alike.
    std::optional<Json> get_patient_details(const std::string& patient_id);
    std::optional<Json> get_patient_by_guid(const std::string& guid);
    std::vector<Json> list_patient_images_by_guid(const std::string& guid);
    // The merged patient with these names and birth date; nothing when that is not one person.
    std::optional<Json> find_patient_for_sso(const ExternalIdentity& identity);
    // The row of that one source whose `id_field` holds `id_value`. The source's errors pass.
    std::optional<Json> find_patient_by_external_id(const std::string& source_key, const std::string& id_value,
                                                    const std::string& id_field = "cardid");
    // The merged patient to whom a row, or an earlier merged record, belongs.
    std::optional<Json> find_registry_patient_for_source_patient(const Json& source_patient);
    // The Patient ID that a DICOM file sent to another practice names the patient by (see receiver_identity.h).
    // `patient` is a record as the registry handed it out.
    std::string receiver_patient_id(const Json& patient);

    // Images

    // A format that is not stated asks for the image as it is stored.
    ImageResult get_image_stream(const std::string& path, const RequestedFormat& format = {});
    // NotFoundError also when the source offers no DICOM for the image.
    ImageResult get_original_dicom_stream(const std::string& path, DicomVariant variant = DicomVariant::original);
    // The original DICOM for ViewerStream::original_dicom, else the image.
    ImageResult get_preferred_viewer_stream(const std::string& path, ViewerStream stream,
                                            const RequestedFormat& format = {},
                                            DicomVariant variant = DicomVariant::original);
    ImageResult get_thumbnail_stream(const std::string& path);
    Json get_metadata(const std::string& path);
    // The record names the source and the file when `path` does not.
    Json get_viewer_capabilities(const std::string& path, const Json& record = Json::object());
    // Never fails because of a source.
    std::vector<Json> get_findings_for_image_path(const std::string& path);

    // Import

    // Lowest priority first; the first is the default.
    std::vector<WriteTarget> get_writable_patient_sources(const std::string& patient_id);
    // The member id "<source>:<local id>" of the target that store_image_for_patient() would choose. Fails like it.
    std::string resolve_write_target_for_patient(const std::string& patient_id,
                                                 const std::string& requested_source = {});
    // Stores into `requested_source`, or into the default target when that is empty, and returns the
    // source's result. The patient_* keys of `metadata` are replaced by what the target itself knows.
    // NotImplementedError when there is no target, PermissionError when the requested one is none.
    // A `shown_name` that is not empty is the target record's `name` as the caller showed it; when the record is
    // named otherwise now, nothing is stored and WriteTargetChangedError is thrown.
    Json store_image_for_patient(const std::string& patient_id, const UploadedImage& image,
                                 Json metadata = Json::object(), const std::string& requested_source = {},
                                 const std::string& shown_name = {});
    // Whether the id names one source of a type that can store images, whatever its settings.
    bool patient_supports_image_storage(const std::string& patient_id) const;

    // Volume work that sources do themselves. A key that names no source fails with NotFoundError.

    // The source's job with `source` added, or null when the volume has to be prepared here.
    Json prepare_volume(const std::string& path);
    Json get_volume_prepare_status(const std::string& source_key, const std::string& job_id);
    // Source key to that source's answer, or to {error} when it failed.
    Json get_source_volume_caches();
    // The same for clearing. With a `source_key` only that source is asked, and its error passes.
    Json clear_source_volume_caches(const std::string& path, const std::string& source_key);

    // Settings pages

    // Type name to {type, title, icon, image_icon}.
    Json get_available_source_types() const;
    // Type name to its form.
    Json get_settings_schemas() const;
    // Instance key to its form, for every configured entry, enabled or not.
    Json get_settings_schemas_only_configured() const;
    ValidationResult validate_source_settings(const std::string& instance_key, const Json& config) const;
    // Never touches the live source.
    ConnectionTestResult test_source_settings(const std::string& instance_key, const Json& config) const;

    // Prefetch. Both return at once; the work runs on a few background threads.

    void prefetch_patient_details(const std::vector<Json>& patients, int limit = 10);
    void prefetch_recent_image_metadata(const std::string& patient_id, int days = 365);

private:
    struct Components;
    std::unique_ptr<Components> components_;
};

} // namespace tavrinox
