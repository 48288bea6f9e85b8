// A DBSWIN archive: patients and recordings from its Firebird database, images from the XTF and VTF files below
// its practice folder, and the small previews that the database keeps with each recording. Only reads.
//
// Every operation opens a connection of its own and closes it before it returns; nothing is pooled. The opened
// database is a snapshot that initialize() and shutdown() swap: an operation takes it once when it begins, and its
// queries and files all come from that one, whatever is opened meanwhile.
//
// Image references are the archive's virtual paths ("DBSWIN::XTF::XrayImg\<file>"). With several DBSWIN sources
// loaded they carry the instance key in front, as other sources' references do; each of them claims a bare one,
// which then leads nowhere.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/threads/snapshot.h"
#include "services/data_sources/dbswin/database.h"
#include "services/data_sources/dbswin/virtual_paths.h"
#include "services/data_sources/source/base.h"

namespace tavrinox::dbswin {

class DbswinSource : public BaseDataSource {
public:
    DbswinSource(Json config, std::string key);
    ~DbswinSource() override;

    void initialize() override;
    // Hands the private copy of the database on to the new settings when they read the same database into the
    // same folder, so that a save that changed something else copies nothing.
    bool reload(const std::optional<Json>& config) override;
    bool healthcheck() override;
    void reconnect() override;
    // The database that GDBS.INI names for the mode.
    std::optional<std::string> data_location() const override;
    void shutdown() override;
    Json get_status() const override;

    std::vector<Json> list_patients(const std::string& query, int limit) override;
    std::vector<std::vector<Json>> list_patients_for_each(const std::vector<std::string>& queries, int limit) override;
    // The patients of those numbers by the index of the card number, and every patient whose card number is not
    // only digits, which are few.
    std::optional<std::vector<Json>> list_patients_of_card_numbers(const std::vector<std::string>& numbers) override;
    std::optional<Json> get_patient_by_guid(const std::string& guid) override;
    std::optional<Json> get_patient_details(const std::string& patient_id) override;
    // The patient with exactly this number, first name and last name.
    std::optional<Json> find_patient_for_sso(const std::string& patid, const std::string& firstname,
                                             const std::string& lastname);

    bool can_handle_path(const std::string& path) const override;
    ImageResult get_image_stream(const std::string& path, const RequestedFormat& format) override;
    // With the image_identity(); none for a file that cannot be found.
    std::optional<std::string> get_thumbnail_cache_key(const std::string& path) const override;
    // The stored file's size and modification time.
    std::string image_identity(const std::string& path) const override;
    ImageResult get_thumbnail_stream(const std::string& path) override;
    Json get_metadata(const std::string& path) override;
    Json get_viewer_capabilities(const std::string& path, const Json& record) override;

    SettingsSchema get_settings_schema() const override;
    ValidationResult validate_settings(const Json& config) const override;
    ConnectionTestResult test_settings(const Json& config) override;

    // A new connection; throws RuntimeError "DBSWIN ist nicht initialisiert" before initialize().
    DbswinConnection connection() const;

private:
    struct Opened;

    std::shared_ptr<const Opened> opened() const { return opened_.get(); }
    // Both fail with RuntimeError before initialize().
    static DbswinConnection connect(const Opened* database);
    static os::Path pr1_path(const Opened* database);
    std::vector<Json> list_patients_on(const DbswinConnection& connection, const std::string& query, int limit) const;
    // The condition on `p` under which a patient is among the answers to a search for `query`; none when no patient
    // can be.
    std::optional<sql::Statement> search_condition(const std::string& query) const;
    // A row of the list's columns as a record.
    Json patient_row(const sql::Row& row) const;
    // The virtual path as this source hands it out.
    std::string image_ref(const std::string& virtual_path) const;
    // The health check: the database and the practice folder are reached, and a patient is read. Records and logs
    // the outcome as probe() does.
    bool check_connection(std::string_view warning_prefix);
    Json recording_record(const sql::Row& row, const RecordingPaths& paths, const os::Path& pr1) const;
    std::optional<ImageResult> stored_preview(const Opened* database, const std::string& virtual_path) const;
    // The MIME type of the stored file; empty when there is none to be read.
    std::string sniffed_mimetype(const std::string& virtual_path) const;

    Snapshot<Opened> opened_;
};

} // namespace tavrinox::dbswin
