/*
 * Serves the archive as a data source: it keeps the settings, finds patients, checks the
 * connection, and describes and tests the settings form. The config and the database stand
 * together in a State that configure() publishes as a whole. A method takes one snapshot of it
 * through state() and hands that to its helpers, so new settings do not reach a call halfway. The
 * constructor publishes a State without a database, and database() throws until configure() has
 * run. Rows from the statements in queries.cpp become records in patient_rows and in the lookups
 * of single patients.
 */
#include "services/data_sources/orvanis/source.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include <fmt/core.h>

#include "platform/errors.h"
#include "platform/os/file.h"
#include "platform/os/files.h"
#include "platform/sql/odbc/connection.h"
#include "platform/text/numbers.h"
#include "platform/text/strings.h"
#include "services/data_sources/orvanis/archive_database.h"
#include "services/data_sources/orvanis/icon.h"
#include "services/data_sources/orvanis/models.h"
#include "services/data_sources/orvanis/queries.h"
#include "services/data_sources/source/folder_check.h"

namespace tavrinox::orvanis {

namespace {

constexpr std::string_view type_name = "orvanis";
constexpr std::string_view default_name = "Orvanis";
constexpr std::string_view date_format = "%d.%m.%Y";

// The section that holds the connection settings. An entry without one holds them itself.
const Json& database_section(const Json& config)
{
    // The result is a reference into `config` and must not outlive it. A DATABASE entry that is
    // present but null also throws, because only a missing key falls back to the entry itself.
    const Json& section = config.contains("DATABASE") ? config["DATABASE"] : config;
    if (!section.is_object())
        throw ValueError("DATABASE muss eine Zuordnung sein.");
    return section;
}

// An empty setting throws, so a caller never gets an empty path. lexically_normal works on the
// text alone and does not follow links: "D:/a/../b" becomes "D:/b".
std::filesystem::path folder_of(const Json& config, std::string_view key)
{
    const std::string folder = setting_text(config, key);
    if (folder.empty())
        throw RuntimeError(fmt::format("Orvanis {} fehlt in DATA_SOURCES.orvanis", key));
    return os::absolute_path(os::path_from_utf8(folder)).lexically_normal();
}

// The image share, and with writing on the import folder, as the settings name them.
void check_folders(const Json& config)
{
    // The image share is checked first, so its problem is the one reported when both folders fail.
    // IMPORT_PATH is read only with writing on; otherwise folder_of would throw for a source that
    // only reads and has none.
    check_folder(folder_of(config, "BASE_PATH"), "Bilddatenpfad", FolderUse::read);
    if (setting_flag(config, "WRITE_ENABLED"))
        check_folder(folder_of(config, "IMPORT_PATH"), "Importpfad", FolderUse::write);
}

} // namespace

// configure() compares this text to decide whether the database has changed, so equal settings
// must give an equal string. The values are quoted because a semicolon separates the entries, and
// a password may contain one.
std::string connection_string(const Json& database_settings)
{
    const auto value = [&](std::string_view key) {
        return sql::quote_odbc_value(setting_text(database_settings, key));
    };
    // Windows authentication only without a login of its own: an entry with a user keeps its login. It takes no
    // password either, and a driver refuses a user beside it.
    const bool trusted = text::lower(setting_text(database_settings, "TRUSTED_CONNECTION")) == "yes"
        && setting_text(database_settings, "UID").empty();
    std::string result = fmt::format("Driver={};Server={};Database={};UID={};PWD={};",
                                     sql::brace_odbc_value(setting_text(database_settings, "DRIVER")), value("SERVER"),
                                     value("DATABASE"), trusted ? "" : value("UID"), trusted ? "" : value("PWD"));
    // With TRUSTED_CONNECTION "Yes" and no UID the string ends in
    // "UID=;PWD=;Trusted_Connection=yes;". With a UID the setting has no effect and the login is
    // sent.
    if (trusted)
        result += "Trusted_Connection=yes;";
    return result;
}

OrvanisSource::OrvanisSource(Json config, std::string key)
    : BaseDataSource(std::string{type_name}, std::string{default_name}, std::move(config), std::move(key))
{
    // Publishing the config at once lets the folder settings be read before configure(), while no
    // database exists yet.
    state_.publish(State{.config = this->config(), .database = nullptr});
}

OrvanisSource::~OrvanisSource() = default;

// Everything that can throw on bad settings runs before publish(), so a failure leaves the
// previous State in force. The database object is kept when the connection string and the time
// limit are unchanged, for example when only BASE_PATH is new. A call that still holds the old
// State keeps its database alive through the shared pointer.
void OrvanisSource::configure()
{
    Json config = this->config();
    const std::string wanted = connection_string(database_section(config));
    const std::chrono::seconds time_limit = answer_time_limit();
    std::shared_ptr<ArchiveDatabase> database = state()->database;
    if (!database || database->connection_string() != wanted || database->time_limit() != time_limit)
        database = std::make_shared<ArchiveDatabase>(wanted, time_limit);
    state_.publish(State{.config = std::move(config), .database = std::move(database)});
}

// The result of the health check is not used, so the clean-up of abandoned imports follows even
// when the database does not answer. configure() has to come first.
void OrvanisSource::initialize()
{
    healthcheck();
    remove_abandoned_imports();
}

bool OrvanisSource::healthcheck()
{
    // The folders are not asked: a share that is away for a minute must not take the patients out of every
    // search while the database answers. The connection test and the settings page name them.
    const auto current = state();
    // Declared outside the two steps because the first opens the connection and the second reads
    // through it, so their order matters. A login that may connect but not read the patients
    // passes the first and fails in the second.
    std::unique_ptr<sql::OdbcConnection> connection;
    return probe(
        "Healthcheck Orvanis fehlgeschlagen: ",
        [&] {
            connection = database(*current).connect();
            connection->ping();
        },
        [&] { ArchiveDatabase::query(*connection, any_patient_query()); });
}

// Checks again with the State in force. Changed settings need configure() before this.
void OrvanisSource::reconnect()
{
    healthcheck();
}

// The published State and its database stay, so a query that is already running is not cut off.
void OrvanisSource::shutdown()
{
    mark_unavailable();
}

Json OrvanisSource::get_status() const
{
    Json status = {{"key", key()}, {"name", name()}, {"available", is_available()}, {"error", last_error_json()}};
    add_cannot_read(status);
    return status;
}

// Turns the exceptions of check_folders into a text for display. A folder that is not set is
// reported this way too, since folder_of throws inside the same block.
std::optional<std::string> OrvanisSource::folder_problem() const
{
    try {
        check_folders(state()->config);
        return std::nullopt;
    } catch (const std::exception& error) {
        return error.what();
    }
}

// The reference belongs to `state`, so the caller has to hold its snapshot for as long as it uses
// the database.
ArchiveDatabase& OrvanisSource::database(const State& state)
{
    if (!state.database)
        throw RuntimeError("Die Orvanis-Datenbank ist nicht konfiguriert.");
    return *state.database;
}

// Fetches the whole result and keeps its first row, so it is meant for statements that match few
// rows. No row gives nullopt.
std::optional<sql::Row> OrvanisSource::first_row(const State& state, const sql::Select& select)
{
    auto rows = database(state).query(select);
    return rows.empty() ? std::nullopt : std::optional{std::move(rows.front())};
}

// Patients

std::vector<Json> OrvanisSource::list_patients(const std::string& query, int limit)
{
    return patient_rows(*state(), patient_list_query(query, limit));
}

std::optional<std::vector<Json>> OrvanisSource::list_patients_of_card_numbers(const std::vector<std::string>& numbers)
{
    // A reduced number has only letters and digits, which LIKE takes as they are. Letters are looked for in capitals
    // too, for a database that compares letter case.
    std::vector<std::string> spellings;
    for (const std::string& number : numbers) {
        for (std::string spelling : {number, text::ascii_upper(number)}) {
            // An empty spelling would become the pattern "%%", which fits every card number. The
            // duplicate check saves a parameter for numbers without letters: "ab12" and "77" give
            // "ab12", "AB12" and "77".
            if (!spelling.empty() && std::ranges::find(spellings, spelling) == spellings.end())
                spellings.push_back(std::move(spelling));
        }
    }
    // One snapshot serves all blocks, so they all go to the same database.
    const auto current = state();
    // SQL Server takes at most 2,100 parameters in one statement, and older SQLite 999.
    constexpr std::size_t per_statement = 500;
    std::vector<Json> patients;
    // 1,200 spellings go out as blocks of 500, 500 and 200. Without spellings no statement is sent
    // and the result is an empty list, so patients_of_card_numbers_query never gets an empty
    // block.
    for (std::size_t first = 0; first < spellings.size(); first += per_statement) {
        const auto begin = spellings.begin() + static_cast<std::ptrdiff_t>(first);
        const std::vector<std::string> part(
            begin, begin + static_cast<std::ptrdiff_t>(std::min(spellings.size() - first, per_statement)));
        std::vector<Json> rows = patient_rows(*current, patients_of_card_numbers_query(part));
        patients.insert(patients.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    }
    return patients;
}

// The indexes follow the columns of patient_list, with last_date as the seventh. Rows of
// patients_query do not fit here, because their third column is CardId and not LastName.
std::vector<Json> OrvanisSource::patient_rows(const State& state, const sql::Select& select) const
{
    std::vector<Json> patients;
    for (const sql::Row& row : database(state).query(select)) {
        patients.push_back(make_patient_record({
            .local_id = row[0].text(),
            .guid = row[1].text(),
            .last_name = row[2].text(),
            .first_name = row[3].text(),
            .birth_date = row[4].format_date(date_format),
            .card_number = row[5].text_or_null(),
            .last_recording = row[6].format_date(date_format),
        }));
    }
    return patients;
}

// Reads through patient_column, whose order is that of patients_query.
std::optional<Json> OrvanisSource::get_patient_by_guid(const std::string& guid)
{
    sql::Select select = patients_query();
    select.where("Guid", guid);
    const auto found = first_row(*state(), select);
    if (!found)
        return std::nullopt;
    const sql::Row& row = *found;
    Json record = Json::object();
    record["source"] = key();
    record["source_id"] = row[patient_column::id].text();
    record["id"] = make_global_id(row[patient_column::id].text());
    record["guid"] = row[patient_column::guid].text();
    record["nachname"] = row[patient_column::last_name].text();
    record["vorname"] = row[patient_column::first_name].text();
    record["geburtsdatum"] = row[patient_column::birthday].format_date(date_format);
    // `kartei` and `cardid` carry the same value under two keys.
    record["kartei"] = row[patient_column::card_id].text();
    record["cardid"] = row[patient_column::card_id].text();
    return record;
}

// All three values have to match the same patient. `patid` is compared with CardId, not with the
// archive's own PatientId.
std::optional<Json> OrvanisSource::find_patient_for_sso(const std::string& patid, const std::string& first_name,
                                                        const std::string& last_name)
{
    sql::Select select = patients_query();
    select.where("CardId", patid).where("FirstName", first_name).where("LastName", last_name);
    const auto found = first_row(*state(), select);
    if (!found)
        return std::nullopt;
    const sql::Row& row = *found;
    const std::string last = row[patient_column::last_name].text();
    const std::string first = row[patient_column::first_name].text();
    Json record = Json::object();
    record["source"] = key();
    // This is the archive's own number, whereas get_patient_by_guid puts the global id under the
    // same key.
    record["id"] = row[patient_column::id].integer();
    record["guid"] = row[patient_column::guid].text();
    record["name"] = last_comma_first(last, first);
    record["cardid"] = row[patient_column::card_id].text_or_null();
    record["birthday"] = row[patient_column::birthday].format_date(date_format);
    record["vorname"] = first;
    record["nachname"] = last;
    return record;
}

// Folders

std::filesystem::path OrvanisSource::folder_setting(const State& state, std::string_view key)
{
    return folder_of(state.config, key);
}

// Read from the current State on each call, so a caller that does not keep the path sees new
// settings at once. An empty setting throws here and in get_import_path.
std::filesystem::path OrvanisSource::get_base_path() const
{
    return folder_setting(*state(), "BASE_PATH");
}

std::filesystem::path OrvanisSource::get_import_path() const
{
    return folder_setting(*state(), "IMPORT_PATH");
}

// Settings form

SettingsSchema OrvanisSource::get_settings_schema() const
{
    // Offers only installed drivers whose name points to SQL Server or a general ODBC driver.
    std::vector<SettingsOption> drivers;
    for (const std::string& driver : sql::installed_odbc_drivers()) {
        if (text::contains(driver, "SQL Server") || text::contains(driver, "ODBC Driver"))
            drivers.push_back({driver, driver});
    }
    // The part before the dot names the section: DATABASE.SERVER is the SERVER that
    // database_section leads to.
    const auto text_field = [](std::string key, std::string label, bool required) {
        return SettingsField{.key = std::move(key), .label = std::move(label), .required = required};
    };

    SettingsField driver = text_field("DATABASE.DRIVER", "ODBC Treiber", true);
    // If no driver was found, the field stays as text_field made it, so a name can still be typed
    // in; an empty choice would block a required field.
    if (!drivers.empty()) {
        driver.type = FieldType::select;
        driver.options = std::move(drivers);
    }
    SettingsField base_path = text_field("BASE_PATH", "Bilddatenpfad", true);
    base_path.type = FieldType::path;
    SettingsField import_path = text_field("IMPORT_PATH", "Importpfad", true);
    import_path.type = FieldType::path;
    SettingsField password = text_field("DATABASE.PWD", "Passwort", false);
    password.type = FieldType::password;
    SettingsField trusted = text_field("DATABASE.TRUSTED_CONNECTION", "Trusted Connection", false);
    trusted.type = FieldType::select;
    trusted.options = {{"yes", "Ja"}, {"no", "Nein"}};

    return {
        .title = std::string{default_name},
        .icon = "fa-solid fa-x-ray",
        .image_icon = std::string{ICON},
        .fields = {settings_fields::enabled(), settings_fields::match_by_patient_id(), settings_fields::write_enabled(),
                   settings_fields::write_priority(), std::move(base_path), std::move(import_path), std::move(driver),
                   text_field("DATABASE.SERVER", "Server / Instanz", true),
                   text_field("DATABASE.DATABASE", "Datenbank", true), text_field("DATABASE.UID", "Benutzer", false),
                   std::move(password), std::move(trusted)},
    };
}

// Looks at the settings alone and opens no connection. The problems are collected, so the form can
// show all of them at once.
ValidationResult OrvanisSource::validate_settings(const Json& config) const
{
    ValidationResult result;
    if (setting_text(config, "BASE_PATH").empty())
        result.errors.emplace_back("Bilddatenpfad fehlt.");
    // Only a warning, because reading needs no import folder. With WRITE_ENABLED on, the
    // connection test still fails without it, in check_folders.
    if (setting_text(config, "IMPORT_PATH").empty())
        result.warnings.emplace_back("Importpfad fehlt. Bildimport ist dann nicht möglich.");
    const Json& database = text::field(config, "DATABASE");
    if (!database.is_null() && !database.is_object()) {
        result.errors.emplace_back("DATABASE muss eine Zuordnung sein.");
        // Stops here because the fields below cannot be read from a value that is not an object.
        return result;
    }
    const std::array<std::pair<std::string_view, std::string_view>, 3> needed{
        {{"DRIVER", "ODBC Treiber"}, {"SERVER", "Server / Instanz"}, {"DATABASE", "Datenbank"}}};
    for (const auto& [key, label] : needed) {
        // A missing section counts as all three fields missing. The null test comes first, so
        // setting_text is not asked to read from null.
        if (database.is_null() || setting_text(database, key).empty())
            result.errors.push_back(fmt::format("{} fehlt.", label));
    }
    return result;
}

ConnectionTestResult OrvanisSource::test_settings(const Json& config)
{
    return run_connection_test(validate_settings(config), [&] {
        // A database of its own, so that the running source is not touched. It reads what the searches read.
        const auto connection =
            ArchiveDatabase(connection_string(database_section(config)), time_limit_of(config)).connect();
        // The ArchiveDatabase was a temporary and is already gone; only the connection it opened
        // lives on, until this test ends.
        connection->ping();
        test_reading([&] { ArchiveDatabase::query(*connection, any_patient_query()); });
        // The folders come last, so a problem with the database is reported before one with a
        // share.
        check_folders(config);
        return ConnectionTestResult{.success = true, .message = "Orvanis-Verbindung erfolgreich."};
    });
}

} // namespace tavrinox::orvanis
