// An archive in a temporary folder: a database with every table of the catalogue, an image share and an
// import folder, which tests fill row by row.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/sql/odbc/connection.h"
#include "platform/sql/schema.h"
#include "platform/text/json.h"
#include "services/data_sources/orvanis/source.h"
#include "tests/unit/support/temporary_folder.h"

namespace tavrinox::orvanis {

// CREATE TABLE statements for the whole catalogue, with its keys and references.
std::vector<std::string> create_statements(const sql::Schema& schema);

// The media types: 1 "Zahnfilm", 2 "Panorama"; 3 has only an English name.
inline constexpr int intraoral = 1;
inline constexpr int panoramic = 2;
inline constexpr int untranslated = 3;

class TestArchive {
    TemporaryFolder folder_;

public:
    // Without settings, a database file reached through the SQLite driver. Otherwise an empty database,
    // such as one of a PostgreSQL server, in which the tables are made.
    explicit TestArchive(std::optional<Json> database_settings = std::nullopt);

    const std::filesystem::path share;
    const std::filesystem::path import_folder;

    // The entry of DATA_SOURCES for this archive.
    Json settings() const;

    // Returns the new row's key. Every column that the table requires and the row does not name is filled.
    std::int64_t insert(const std::string& table, Json row);
    std::int64_t add_patient(const std::string& last_name, const std::string& first_name, Json row = Json::object());
    // A media row of the patient for `file`, taken at `taken` ("2024-05-06 09:30:00").
    std::int64_t add_media(std::int64_t patient_id, const std::string& file, const std::string& taken,
                           Json row = Json::object());
    void write_file(const std::string& windows_path, const std::string& content) const;

    sql::OdbcConnection& connection() { return *connection_; }

private:
    Json database_settings_;
    std::unique_ptr<sql::OdbcConnection> connection_;
    std::int64_t next_key_ = 1000;
};

} // namespace tavrinox::orvanis
