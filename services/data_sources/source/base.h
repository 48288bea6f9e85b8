#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/images/image_format.h"
#include "core/images/image_result.h"
#include "platform/os/blob.h"
#include "platform/text/json.h"
#include "platform/threads/snapshot.h"
#include "services/data_sources/source/records.h"
#include "services/data_sources/source/settings.h"
#include "services/data_sources/source/viewer_capabilities.h"

namespace tavrinox {

struct UploadedImage {
    std::string filename; // As the client named it; may be empty.
    os::Blob content;
};

// Axis, index and format are normalised; the window values are as the caller sent them.
struct VolumeSliceRequest {
    std::string axis = "axial";
    long long index = 0;
    std::optional<std::string> window_center{};
    std::optional<std::string> window_width{};
    std::optional<std::string> black_level{};
    std::string format = "png";
};

// Which form of an image's original DICOM data set is wanted: as stored, or re-encoded without loss.
enum class DicomVariant { original, lossless };

// Only "lossless", in small letters, asks for the re-encoding; any other word for the data set as stored.
DicomVariant parse_dicom_variant(std::string_view word);
// "original" or "lossless": the word that names the variant to a peer.
std::string variant_word(DicomVariant variant);

// Why a source is unavailable: it cannot be reached, or it is reached but cannot read what its searches read, as when
// another program holds its database or its login may not read the patients.
enum class SourceFault { unreachable, cannot_read };

// The answer_time_limit() of a source with this entry.
std::chrono::seconds time_limit_of(const Json& config);

// Where a source stands among the enabled sources of its own type, in configuration order.
enum class TypeRank { only, first, later };

// One imaging archive. Every operation has a default, so a source overrides what it supports.
//
// Construction opens no connection, starts no thread and touches no file: the settings pages
// build throw-away instances, also from an entry that holds nothing but TYPE.
//
// The registry never runs two lifecycle operations of one source at the same time, and none
// after the final shutdown(). Everything else is called from many threads at once, also during
// a reload and after shutdown, so a source keeps its settings, connection and caches in one
// Snapshot that it replaces as a whole. A call takes it once when it begins and works on that
// one to the end: an answer never joins two states of one source.
//
// A `path` is the local part of an image reference (the registry has removed "<key>::", once)
// or a whole path claimed through can_handle_path(). A `patient_id` is the local id (the
// registry has removed "<key>:", once). Failures are the exceptions of platform/errors.h.
class BaseDataSource {
public:
    virtual ~BaseDataSource() = default;
    BaseDataSource(const BaseDataSource&) = delete;
    BaseDataSource& operator=(const BaseDataSource&) = delete;

    // Identity and settings

    const std::string& key() const { return key_; }
    const std::string& type() const { return type_; }
    std::string name() const;
    // A copy of the source's DATA_SOURCES entry; always an object.
    Json config() const;
    bool match_by_patient_id_enabled() const;

    // Kept current by the registry, for sources whose references do not always name the instance.
    TypeRank type_rank() const { return type_rank_; }
    void set_type_rank(TypeRank rank) { type_rank_ = rank; }

    // "<key>:<local id>" and "<key>::<local path>".
    std::string make_global_id(std::string_view local_id) const;
    std::string make_image_ref(std::string_view local_path) const;
    // Removes one leading "<key>:"; any other text comes back unchanged.
    std::string parse_global_id(std::string_view id) const;
    // Removes one leading "<key>::"; any other text comes back unchanged.
    std::string parse_image_ref(std::string_view ref) const;

    // Lifecycle

    virtual void configure() { }
    virtual void initialize() { }
    virtual bool healthcheck() { return is_available(); }
    virtual void reconnect() { initialize(); }
    // Where the settings lead when the archive's own files decide which data they read (the database that its
    // configuration file names), as those files say now; empty where the settings say it all, none when the files
    // cannot be read. It reads files, so only saves and the health check ask, also of an instance that is not
    // initialised.
    virtual std::optional<std::string> data_location() const { return std::string(); }
    virtual void shutdown() { mark_unavailable(); }
    // Takes over `config` when given, then shuts down, configures and initialises.
    // Returns whether the source is available afterwards.
    virtual bool reload(const std::optional<Json>& config);

    // Status. Shown on every page, so none of this may wait for the archive.

    bool is_available() const { return available_; }
    std::optional<std::string> last_error() const;
    // True while the source is unavailable because it could not read (SourceFault::cannot_read).
    bool cannot_read() const;
    void mark_available();
    // The error is kept with the source's secrets masked.
    void mark_unavailable(std::optional<std::string> error = std::nullopt,
                          SourceFault fault = SourceFault::unreachable);
    // How long one answer of the source may take before a search counts the source as late: its TIMEOUT, else
    // 30 seconds, the longest that the archive types wait by default. The search waits a little longer, so that a
    // source that keeps this time-out itself tells why it failed.
    std::chrono::seconds answer_time_limit() const;
    // True while a start-up runs in the background; the health check then leaves the source alone.
    virtual bool is_initializing() const { return false; }
    // The default is {key, type, name, available}, and cannot_read (true) while cannot_read() holds.
    virtual Json get_status() const;
    // Why a folder that the source serves images from or imports into cannot serve, or none. It looks at the
    // file system, which may hang on a share that is away, so only the settings page asks.
    virtual std::optional<std::string> folder_problem() const { return std::nullopt; }

    // Patients (see records.h)

    // An empty query lists the archive's most recent patients.
    virtual std::vector<Json> list_patients(const std::string& query, int limit);
    // The answers of list_patients(query, limit) for each of the queries, in their order. The default asks one
    // after the other; an archive that pays for every call answers them together.
    virtual std::vector<std::vector<Json>> list_patients_for_each(const std::vector<std::string>& queries, int limit);
    // Rows among which are all the archive's patients whose card number, lower-cased with umlauts written out and
    // reduced to a-z and 0-9, is one of `numbers`; others may come along. Nothing when the archive can find them
    // only by searching texts, which is the default.
    virtual std::optional<std::vector<Json>> list_patients_of_card_numbers(const std::vector<std::string>& numbers);
    // False when list_patients_of_card_numbers() misses some spellings of a number, such as "K-90" for "k90": a
    // number that it did not find is then searched by the texts known of it, as without the look-up.
    virtual bool finds_every_spelling_of_card_numbers() const { return true; }
    virtual std::optional<Json> get_patient_details(const std::string& patient_id);
    virtual std::optional<Json> get_patient_by_guid(const std::string& guid);
    // The default is the recordings in the details of the patient with that GUID.
    virtual std::vector<Json> list_patient_images_by_guid(const std::string& guid);

    // Images

    // Whether this source owns a path that carries no source key.
    virtual bool can_handle_path(const std::string& path) const;
    // A format that is not stated asks for the image as it is stored.
    virtual ImageResult get_image_stream(const std::string& path, const RequestedFormat& format);
    // The default is the stored image, whatever the variant.
    virtual ImageResult get_original_dicom_stream(const std::string& path, DicomVariant variant);
    virtual ImageResult get_thumbnail_stream(const std::string& path);
    // A source that knows a thumbnail's cache key in advance, usually standard_thumbnail_key(path) with the
    // image_identity(), is not asked for a thumbnail that is cached. The default names none.
    virtual std::optional<std::string> get_thumbnail_cache_key(const std::string& path) const;
    // What tells the image at `path` from another that the archive files under the same path later (a restored
    // database reissues names): for a file its size and modification time. Caches that key by path key by this as
    // well. Empty when the source cannot tell without fetching the image, which is the default.
    virtual std::string image_identity(const std::string& path) const;
    // Null means that there is no such image. The default is an empty object.
    virtual Json get_metadata(const std::string& path);
    virtual std::vector<Json> get_findings_for_image_path(const std::string& path);
    // `path` may be empty and `record` an empty object. A ViewerCapabilities converts to the result.
    virtual Json get_viewer_capabilities(const std::string& path, const Json& record);
    // The recording with `viewer_capabilities` and the flat viewer fields added.
    Json enrich_record_viewer_capabilities(Json record);

    // Import

    virtual bool can_store_images() const { return false; }
    // `metadata` is an object with patient_guid, patient_name, patient_cardid and patient_birthdate
    // of this source's own patient. Returns {status: "saved" | "error", source, ...}.
    virtual Json store_image_for_patient(const std::string& patient_id, const UploadedImage& image,
                                         const Json& metadata);

    // Volumes. Only a source that has them rendered elsewhere overrides these; for all others the
    // volume is decoded here from get_image_stream().

    // Whether the three stream operations below are implemented.
    virtual bool renders_volumes() const { return false; }
    virtual ImageResult get_volume_slice_stream(const std::string& path, const VolumeSliceRequest& request);
    virtual ImageResult get_volume_panorama_stream(const std::string& path, const Json& payload,
                                                   const std::string& format);
    virtual ImageResult get_volume_reformat_stream(const std::string& path, const Json& payload,
                                                   const std::string& format);
    // Null when the source prepares nothing itself.
    virtual Json prepare_volume(const std::string& path);
    virtual Json get_volume_prepare_status(const std::string& job_id);
    // Null when the source has no volume cache of its own.
    virtual Json get_volume_cache_status();
    // Unlike everywhere else, `image_ref` is the caller's whole reference; empty means everything.
    virtual Json clear_volume_cache(const std::string& image_ref);

    // Settings form

    virtual SettingsSchema get_settings_schema() const;
    virtual ValidationResult validate_settings(const Json& config) const;
    // Called only on a throw-away instance that was built from `config`, never on a live source.
    virtual ConnectionTestResult test_settings(const Json& config);

protected:
    // An empty `key` stands for `type`. The name is the entry's LABEL, else `default_name`.
    BaseDataSource(std::string type, std::string default_name, Json config, std::string key);

    // Replaces the entry, for a reload() that derives more from it than the default does.
    void set_config(Json config);

    // Runs `reach` and then `read`, and records the outcome as availability and last error: an exception of `reach`
    // as SourceFault::unreachable, one of `read` as SourceFault::cannot_read. It is logged as a warning, its text
    // after `warning_prefix` with the secrets masked. Returns the availability.
    bool probe(std::string_view warning_prefix, const std::function<void()>& reach,
               const std::function<void()>& read = nullptr);
    // last_error() as text or null, for get_status().
    Json last_error_json() const;
    // Sets `cannot_read` in a status to true while cannot_read() holds.
    void add_cannot_read(Json& status) const;

    // Logs unencrypted_connection_warning() for `url` once for each address the source is started with, however often
    // it reconnects.
    void warn_if_unencrypted(std::string_view url);

    // The ten keys that every row of list_patients() starts with.
    Json make_patient_record(const PatientFields& patient) const;
    // The first of list_patients(query, limit) with that GUID, for archives that cannot look one up.
    std::optional<Json> find_listed_patient_by_guid(const std::string& guid, const std::string& query, int limit);
    // "<key>:thumb:<path>".
    std::string standard_thumbnail_key(std::string_view path) const;
    // "<size>:<modification time in nanoseconds>" of an opened file.
    static std::string file_identity(const os::Blob& file);

private:
    const std::string type_;
    const std::string key_;
    const std::string default_name_;
    std::atomic<TypeRank> type_rank_{TypeRank::only};
    std::atomic<bool> available_{false};

    Snapshot<Json> config_;
    mutable std::mutex mutex_;
    std::optional<std::string> last_error_;
    SourceFault fault_ = SourceFault::unreachable;
    std::string warned_url_;
};

} // namespace tavrinox
