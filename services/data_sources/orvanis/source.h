// The Orvanis archive: patients, recordings and findings in a database reached over ODBC, image files on the
// archive's share (BASE_PATH), and an import folder (IMPORT_PATH) into which new images are written as DICOM
// files that the archive then takes over itself. The database is only read.
//
// Each instance has a connection pool of its own, which configure() replaces when the connection settings have
// changed. Everything but the lifecycle may be called from many threads at once: each call takes the settings and
// the pool that are current when it begins, and works on those to the end, whatever a reload publishes meanwhile.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/blob.h"
#include "platform/sql/select.h"
#include "platform/threads/snapshot.h"
#include "services/data_sources/source/base.h"

namespace tavrinox::orvanis {

class ArchiveDatabase;

// The connection string for these settings (the DATABASE section, or a flat entry that has none). Values that
// would end a value early are put in braces; Trusted_Connection appears only for "yes" without a user.
std::string connection_string(const Json& database_settings);

// Region numbers as integers, and any other part as its text. Parts are separated by "," or ";".
Json parse_anatomic_regions(const Json& value);

// The MIME type and extension without point that a recording's file gets.
std::pair<std::string, std::string> record_file_metadata(std::string_view path);

class OrvanisSource : public BaseDataSource {
public:
    OrvanisSource(Json config, std::string key);
    ~OrvanisSource() override;

    // Lifecycle

    void configure() override;
    void initialize() override;
    bool healthcheck() override;
    void reconnect() override;
    void shutdown() override;
    Json get_status() const override;
    std::optional<std::string> folder_problem() const override;

    // The absolute folders of the settings. RuntimeError when the setting is empty.
    std::filesystem::path get_base_path() const;
    std::filesystem::path get_import_path() const;

    // Patients

    std::vector<Json> list_patients(const std::string& query, int limit) override;
    // Every patient whose card number contains one of the numbers, as it is or in capitals: "1001" finds "1001",
    // " 1001" and "A-1001", "a12" finds "A12". A card number whose reduced form is the number only once characters
    // within it are left out ("10-01", "Ä1") is not found here, but by the texts known of it.
    std::optional<std::vector<Json>> list_patients_of_card_numbers(const std::vector<std::string>& numbers) override;
    bool finds_every_spelling_of_card_numbers() const override { return false; }
    // With the patient's pending imports before the archive's recordings, when an import folder is set.
    std::optional<Json> get_patient_details(const std::string& patient_id) override;
    std::optional<Json> get_patient_by_guid(const std::string& guid) override;
    // Pending imports first, then the archive's recordings.
    std::vector<Json> list_patient_images_by_guid(const std::string& guid) override;
    // The patient with exactly this card number and these names.
    std::optional<Json> find_patient_for_sso(const std::string& patid, const std::string& first_name,
                                             const std::string& last_name);

    // Images. A path is a relative path whose first folder is "P_<digits>", a placeholder ("NA",
    // "GENERATE_LATER") or "PENDING_IMPORT::" with a path inside the import folder.

    bool can_handle_path(const std::string& path) const override;
    // The existing file that `path` names, opened. NotFoundError for a placeholder or a missing file,
    // PermissionError for another extension or for anything outside the two folders, also by a link; a link
    // that leads out of them is an os::OutsideFolderError.
    struct LocalFile {
        std::filesystem::path path;
        os::Blob content;
    };
    LocalFile open_local_file(const std::string& path, const std::vector<std::string_view>& allowed_extensions) const;
    ImageResult get_image_stream(const std::string& path, const RequestedFormat& format) override;
    ImageResult get_original_dicom_stream(const std::string& path, DicomVariant variant) override;
    // The file re-encoded as JPEG-LS Lossless; the stored file when it is compressed or cannot be re-encoded.
    ImageResult get_lossless_repacked_dicom_stream(const std::string& path);
    ImageResult get_thumbnail_stream(const std::string& path) override;
    Json get_metadata(const std::string& path) override;
    // The size and modification time of the image file, or of an import's DICOM file.
    std::string image_identity(const std::string& path) const override;
    // {raw, items} of the recording whose file or preview is `path`.
    Json get_anatomic_regions_for_path(const std::string& path);
    std::vector<Json> get_findings_for_image_path(const std::string& path) override;
    Json get_viewer_capabilities(const std::string& path, const Json& record) override;

    // Import

    bool can_store_images() const override { return true; }
    Json store_image_for_patient(const std::string& patient_id, const UploadedImage& image,
                                 const Json& metadata) override;
    std::vector<Json> list_pending_images_by_guid(const std::string& guid) const;
    // Removes the staging folders of imports that were killed before they finished: never one of an import
    // that runs in this process, nor one in which anything changed in the last 15 minutes.
    void remove_abandoned_imports() const;

    // Settings form

    SettingsSchema get_settings_schema() const override;
    ValidationResult validate_settings(const Json& config) const override;
    ConnectionTestResult test_settings(const Json& config) override;

private:
    // The settings and the database of one configuration.
    struct State {
        Json config;
        // Null before configure().
        std::shared_ptr<ArchiveDatabase> database;
    };
    std::shared_ptr<const State> state() const { return state_.get(); }
    // The rows of a statement that lists patients, as list_patients() gives them.
    std::vector<Json> patient_rows(const State& state, const sql::Select& select) const;

    // Throws RuntimeError before configure().
    static ArchiveDatabase& database(const State& state);
    // The first row in the database's order. The statements name a key, or very nearly one.
    static std::optional<sql::Row> first_row(const State& state, const sql::Select& select);
    static std::filesystem::path folder_setting(const State& state, std::string_view key);
    LocalFile open_local_file(const State& state, const std::string& path,
                              const std::vector<std::string_view>& allowed_extensions) const;
    LocalFile open_pending_import(const State& state, const std::string& path) const;
    std::optional<Json> patient_details(const State& state, const std::string& patient_id);
    // The details and the list by GUID choose and list a little differently.
    enum class Listing { details, by_guid };
    std::vector<Json> recordings(const State& state, const sql::Select& query, Listing listing);
    std::vector<Json> pending_images(const State& state, const std::string& guid) const;
    Json anatomic_regions(const State& state, const std::string& path);
    ImageResult image_stream(const State& state, const std::string& path) const;
    Json dicom_metadata(const State& state, const std::string& path) const;
    Json raster_metadata(const State& state, const std::string& path) const;

    Snapshot<State> state_;
};

} // namespace tavrinox::orvanis
