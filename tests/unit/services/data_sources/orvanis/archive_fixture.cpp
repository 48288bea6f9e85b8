/*
 * Builds a throwaway archive from the catalogue that archive_schema() describes. The schema is
 * turned into CREATE TABLE and ALTER TABLE text, the constructor runs it on a new connection and
 * seeds the media types, and tests then add rows and files. add_patient and add_media supply
 * defaults and hand over to insert, which completes the row and sends it with bound parameters.
 * One counter numbers the rows of all tables, so a key drawn for a patient is not drawn again for
 * a medium.
 */
#include "tests/unit/services/data_sources/orvanis/archive_fixture.h"

#include <fstream>

#include <fmt/core.h>

#include "platform/text/strings.h"
#include "services/data_sources/orvanis/models.h"

namespace tavrinox::orvanis {

namespace {

// Gives type names that a PostgreSQL server knows and that SQLite accepts as well. A blob becomes
// TEXT, so such a column holds text here, not raw bytes.
std::string column_type(const sql::Column& column)
{
    switch (column.type) {
    case sql::ColumnType::integer:
    case sql::ColumnType::small_integer:
        return "INTEGER";
    case sql::ColumnType::big_integer:
        return "BIGINT";
    case sql::ColumnType::boolean:
        return "BOOLEAN";
    case sql::ColumnType::date_time:
    case sql::ColumnType::date:
        return "TIMESTAMP";
    case sql::ColumnType::time:
        return "TIME";
    case sql::ColumnType::floating_point:
        return "DOUBLE PRECISION";
    case sql::ColumnType::long_text:
    case sql::ColumnType::blob:
        return "TEXT";
    case sql::ColumnType::text:
        break;
    }
    // Reached by text columns. A length of 0 counts as no length: 50 gives VARCHAR(50), 0 gives
    // VARCHAR(4000).
    return column.length ? fmt::format("VARCHAR({})", column.length) : "VARCHAR(4000)";
}

// A value for a column that the test leaves open.
Json filler(const sql::Column& column)
{
    switch (column.type) {
    case sql::ColumnType::boolean:
        return false;
    case sql::ColumnType::date_time:
        return "2020-01-01 00:00:00";
    case sql::ColumnType::text:
    case sql::ColumnType::long_text:
        return "";
    default:
        return 0;
    }
}

sql::Value to_value(const Json& value)
{
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_string())
        return value.get<std::string>();
    // A JSON null ends here, and so would a fraction such as 1.5: both are passed on as a
    // default-constructed value.
    return {};
}

Json sqlite_settings(const std::filesystem::path& file)
{
    return {{"DRIVER", "SQLite3"}, {"SERVER", "localhost"}, {"DATABASE", file.string()}, {"UID", ""}, {"PWD", ""}};
}

// The program opens only a SQLite database that is there; an empty file is one without tables.
std::unique_ptr<sql::OdbcConnection> new_database(const Json& settings)
{
    // Append mode creates a missing file and leaves the content of an existing one alone. The
    // stream is a temporary, so the file is closed again before the connection opens it.
    if (settings["DRIVER"] == "SQLite3")
        std::ofstream(settings["DATABASE"].get<std::string>(), std::ios::app);
    return std::make_unique<sql::OdbcConnection>(orvanis::connection_string(settings));
}

} // namespace

// The constructor recognises references by the leading word ALTER and skips them for SQLite, so
// the statements must keep starting that way.
std::vector<std::string> create_statements(const sql::Schema& schema)
{
    std::vector<std::string> statements;
    for (const sql::Table& table : schema.tables) {
        std::vector<std::string> parts;
        std::vector<std::string> key;
        for (const sql::Column& column : table.columns) {
            // Anything but nullable is NOT NULL, keys included. A boolean column with
            // default_false reads BOOLEAN NOT NULL DEFAULT FALSE.
            const bool required = column.constraint != sql::Constraint::nullable;
            parts.push_back(fmt::format(R"("{}" {}{}{})", column.database_name(), column_type(column),
                                        required ? " NOT NULL" : "",
                                        column.constraint == sql::Constraint::default_false ? " DEFAULT FALSE" : ""));
            if (column.constraint == sql::Constraint::primary_key)
                key.push_back(fmt::format(R"("{}")", column.database_name()));
        }
        // Key columns are collected into one clause, so a key of two columns works too. The clause
        // is written unconditionally, so a table needs at least one key column: empty parentheses
        // are not valid SQL.
        parts.push_back(fmt::format("PRIMARY KEY ({})", text::join(key, ", ")));
        statements.push_back(fmt::format(R"(CREATE TABLE "{}" ({}))", table.name, text::join(parts, ", ")));
    }
    // References last, as a table may refer to one that follows it.
    for (const sql::Table& table : schema.tables) {
        for (const sql::Reference& reference : table.references) {
            // Translates catalogue names into database names by looking them up in the owning
            // table. The nth column on the left refers to the nth on the right, so both lists must
            // keep their order.
            const auto quoted = [&](const sql::Table& owner, const std::vector<std::string_view>& names) {
                std::vector<std::string> columns;
                for (const std::string_view name : names)
                    columns.push_back(fmt::format(R"("{}")", owner.column(name).database_name()));
                return text::join(columns, ", ");
            };
            statements.push_back(fmt::format(R"(ALTER TABLE "{}" ADD FOREIGN KEY ({}) REFERENCES "{}" ({}))",
                                             table.name, quoted(table, reference.columns), reference.target,
                                             quoted(schema.table(reference.target), reference.target_columns)));
        }
    }
    return statements;
}

// The initialisers build on one another in the order in which the members are declared: folder_
// before the paths, database_settings_ before connection_. Members are destroyed in reverse, so
// the connection goes before the folder that may hold its file.
TestArchive::TestArchive(std::optional<Json> database_settings)
    : share(folder_ / "PDATA")
    , import_folder(folder_ / "Import")
    , database_settings_(database_settings ? std::move(*database_settings) : sqlite_settings(folder_ / "archive.db"))
    , connection_(new_database(database_settings_))
{
    std::filesystem::create_directories(share);
    std::filesystem::create_directories(import_folder);
    for (const std::string& statement : create_statements(archive_schema())) {
        // SQLite cannot add a reference afterwards, and does not check them anyway.
        if (database_settings_["DRIVER"] == "SQLite3" && statement.starts_with("ALTER"))
            continue;
        connection_->query({statement});
    }
    // The ids are named, so insert keeps them instead of drawing from the counter. These rows come
    // before the localizations, which carry their ids.
    insert("MediaBaseDescriptor", {{"MediaBaseDescriptorId", intraoral}});
    insert("MediaBaseDescriptor", {{"MediaBaseDescriptorId", panoramic}});
    insert("MediaBaseDescriptor", {{"MediaBaseDescriptorId", untranslated}});
    // German stands first for one type and second for the other, so code that picks a name by
    // position instead of by CultureCode gets one of them wrong.
    const std::pair<int, std::pair<std::string, std::string>> names[] = {
        {intraoral, {"de", "Zahnfilm"}}, {intraoral, {"en", "Intraoral"}}, {panoramic, {"en", "Panoramic"}},
        {panoramic, {"de", "Panorama"}}, {untranslated, {"en", "Sketch"}},
    };
    for (const auto& [kind, name] : names) {
        insert("MediaBaseDescriptorLocalization",
               {{"MediaBaseDescriptorId", kind}, {"CultureCode", name.first}, {"ShortName", name.second}});
    }
}

// Built anew on each call, so a test may change its copy. DATABASE repeats the fixture's own
// connection settings, so a source made from it reads the rows inserted here.
Json TestArchive::settings() const
{
    return {{"TYPE", "orvanis"},
            {"ENABLED", true},
            {"BASE_PATH", share.string()},
            {"IMPORT_PATH", import_folder.string()},
            {"DATABASE", database_settings_}};
}

// The row is keyed by the catalogue's column names. Nullable columns it does not name are left out
// of the statement; a column named with null counts as given.
std::int64_t TestArchive::insert(const std::string& table_name, Json row)
{
    const sql::Table& table = archive_schema().table(table_name);
    std::int64_t key = 0;
    for (const sql::Column& column : table.columns) {
        if (row.contains(column.name))
            continue;
        // The counter starts at 1000 and is raised first, so the first key drawn is 1001. Where
        // several key columns are open, each gets a number and the last is returned.
        if (column.constraint == sql::Constraint::primary_key)
            row[std::string{column.name}] = key = ++next_key_;
        else if (column.constraint != sql::Constraint::nullable)
            row[std::string{column.name}] = filler(column);
    }
    // Zero means that nothing was drawn because the row brought its own key. The table's first
    // column is then taken as the key and must hold an integer, or get throws.
    if (key == 0)
        key = row[std::string{table.columns.front().name}].get<std::int64_t>();

    std::vector<std::string> names;
    std::vector<std::string> marks;
    sql::Statement statement;
    // One pass fills names, marks and parameters together, so the nth mark belongs to the nth
    // column. Bound values need no quoting.
    for (const auto& [name, value] : row.items()) {
        names.push_back(fmt::format(R"("{}")", table.column(name).database_name()));
        marks.emplace_back("?");
        statement.parameters.push_back(to_value(value));
    }
    statement.text = fmt::format(R"(INSERT INTO "{}" ({}) VALUES ({}))", table.name, text::join(names, ", "),
                                 text::join(marks, ", "));
    connection_->query(statement);
    return key;
}

// emplace keeps an entry that is already there, so whatever the row names wins over the arguments
// and defaults. A test passes its own Guid that way.
std::int64_t TestArchive::add_patient(const std::string& last_name, const std::string& first_name, Json row)
{
    row.emplace("LastName", last_name);
    row.emplace("FirstName", first_name);
    row.emplace("Guid", text::ascii_upper(crypto::random_uuid()));
    return insert("Patient", std::move(row));
}

std::int64_t TestArchive::add_media(std::int64_t patient_id, const std::string& file, const std::string& taken,
                                    Json row)
{
    row.emplace("PatientId", patient_id);
    row.emplace("MediaFile", file);
    row.emplace("CreationDate", taken);
    row.emplace("MediaBaseDescriptorId", intraoral);
    row.emplace("RootNode", text::ascii_upper(crypto::random_uuid()));
    return insert("MediaBase", std::move(row));
}

// The path must be relative, as joining an absolute one would replace the share. "P_1\\scan.dcm"
// lands in P_1/scan.dcm below it; missing folders are made and an existing file is overwritten.
void TestArchive::write_file(const std::string& windows_path, const std::string& content) const
{
    const auto file = share / text::replace_all(windows_path, "\\", "/");
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

} // namespace tavrinox::orvanis
