/*
 * Offers a DBSWIN archive as a data source: it opens the database and practice folder from the
 * settings, searches patients, and describes their recordings for the viewer. What is open is kept
 * in one immutable snapshot, which initialize() and shutdown() replace as a whole while requests
 * go on with the one they took. Each search opens its own connection from the snapshot's factory.
 * Patient rows are read by position, so the column order of the SQL texts and the functions that
 * read the rows belong together. Recordings combine a database row with the stored file, which is
 * looked at only for its type and inversion.
 */
#include "services/data_sources/dbswin/source.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/refused_links.h"
#include "platform/errors.h"
#include "platform/logging/logging.h"
#include "platform/os/file.h"
#include "platform/os/files.h"
#include "platform/os/inside.h"
#include "platform/text/code_pages.h"
#include "platform/text/numbers.h"
#include "platform/text/strings.h"
#include "services/data_sources/dbswin/icon.h"
#include "services/data_sources/dbswin/images.h"
#include "services/data_sources/dbswin/labels.h"
#include "services/data_sources/dbswin/models.h"
#include "services/data_sources/dbswin/virtual_paths.h"
#include "services/data_sources/source/folder_check.h"
#include "services/data_sources/source/settings.h"

namespace tavrinox::dbswin {

// One state of the opened archive, never changed once published. A method that needs more than one
// part takes a single snapshot and uses it to the end; asking opened() twice could mix the
// connection of one database with the folder of another after a reload.
struct DbswinSource::Opened {
    ConnectionFactory connection_factory; // Null once shut down.
    // May be the same object as in the preceding snapshot, since initialize() offers it for
    // further use. Whoever replaces a snapshot must compare the two before stopping it.
    std::shared_ptr<EmbeddedDbCopyManager> copy_manager;
    std::string pr1_path;
    std::string db_file;
};

namespace {

// RDB$DATABASE is a system table of Firebird with exactly one row, so this tests the connection
// without touching a table of the archive.
const sql::Statement connection_check{"SELECT 1 FROM RDB$DATABASE"};
// The least that the searches read: a login may reach the database and still lack the right to read its patients.
const sql::Statement reading_check{"SELECT FIRST 1 pnr FROM patient"};
// The practice folder, below which the images lie.
constexpr std::string_view image_folder_label = "Praxisordner";

// patient_row() reads these by position: 0 pnr, 1 gdate, 2 pnname, 3 pvname, 4 the last recording.
// The search for several texts appends its marks as position 5, so a new column here would shift
// them.
constexpr std::string_view list_columns = R"(
            SELECT
                p.pnr,
                p.gdate,
                p.pnname,
                p.pvname,
                MAX(x.aufndatum) AS last_aufnahme
        )";
// The left join keeps patients without recordings; their last recording is then null and is
// reported as an empty text.
constexpr std::string_view list_tables = R"(
            FROM patient p
            LEFT JOIN xrayvideo x ON x.pnr = p.pnr
        )";
// Makes one row of each patient's recordings. Every column of the select list outside MAX() has to
// stand here, and so do the columns that the search conditions use, because the marks evaluate
// those conditions in the select list.
constexpr std::string_view list_grouping = R"(
            GROUP BY p.pnr, p.gdate, p.pnname, p.pvname
        )";
// Only for the list without a search text. Its placeholder is the last of the statement, so the
// limit has to be the last parameter.
constexpr std::string_view list_order_and_limit = " ORDER BY MAX(x.aufndatum) DESC ROWS ?";

// The first four columns match those of the list and of the statements for one patient, so
// patient_like() can read the rows of all of them.
constexpr std::string_view all_patients = R"(
                SELECT pnr, gdate, pnname, pvname
                FROM patient
            )";
// The placeholders stand in the order number, first name, last name, and the parameters must
// follow it.
constexpr std::string_view patient_for_sso = R"(
                SELECT pnr, gdate, pnname, pvname
                FROM patient
                WHERE pnr = ?
                AND pvname = ?
                AND pnname = ?
            )";
constexpr std::string_view one_patient = R"(
                SELECT pnr, gdate, pnname, pvname
                FROM patient
                WHERE pnr = ?
            )";
// Newest first. recording_record() reads by position from aufnzeit (3) on, and the file name is
// taken from orgfile (2) before that.
constexpr std::string_view recordings_of_patient = R"(
                SELECT vorgnr, ityp, orgfile, aufnzeit, aufndatum, subtyp, sekobjekte, objclass
                FROM xrayvideo
                WHERE pnr = ?
                ORDER BY aufndatum DESC, aufnzeit DESC
            )";

// A missing mode counts as embedded; anything else is returned in the spelling of the settings.
std::string mode_as_written(const Json& config)
{
    const Json& mode = setting(config, "MODE");
    return mode.is_null() ? "embedded" : text::to_text(mode);
}

// Takes just the values that the patient GUID is made from, so every place that builds a GUID
// feeds it the same columns.
PatientLike patient_like(const sql::Row& row)
{
    return {.pnr = row.at(0), .gdate = row.at(1), .pnname = row.at(2), .pvname = row.at(3)};
}

std::size_t column_length(std::string_view table, std::string_view column)
{
    return dbswin_schema().table(table).column(column).length;
}

// Whether Firebird takes `value` for a parameter compared with that column: longer texts are refused outright.
bool fits_column(const std::string& value, std::string_view table, std::string_view column)
{
    // Counts characters and not bytes: "Müller" has 6 characters but 7 bytes in UTF-8, and
    // counting bytes would refuse names that fit.
    return text::count_code_points(value) <= column_length(table, column);
}

} // namespace

DbswinSource::DbswinSource(Json config, std::string key)
    : BaseDataSource("dbswin", "DBSWIN", std::move(config), std::move(key))
{
}

// The copy manager may be shared, so merely dropping the snapshot would not surely stop it;
// shutdown() does so explicitly.
DbswinSource::~DbswinSource()
{
    shutdown();
}

DbswinConnection DbswinSource::connection() const
{
    // The temporary pointer keeps the snapshot alive until connect() has returned, so handing on
    // the raw pointer is sound here.
    return connect(opened().get());
}

DbswinConnection DbswinSource::connect(const Opened* database)
{
    // Two states are refused alike: nothing was opened yet, or the snapshot left by shutdown() has
    // no factory any more.
    if (!database || !database->connection_factory)
        throw RuntimeError("DBSWIN ist nicht initialisiert");
    return database->connection_factory();
}

os::Path DbswinSource::pr1_path(const Opened* database)
{
    // The path outlives a shutdown, so a request that began earlier can still find its images.
    // Only a source that was never opened, or whose path is empty, throws.
    if (!database || database->pr1_path.empty())
        throw RuntimeError("DBSWIN ist nicht initialisiert");
    return os::path_from_utf8(database->pr1_path);
}

std::string DbswinSource::image_ref(const std::string& virtual_path) const
{
    // When this is the only source of its type, the plain virtual path is enough; otherwise the
    // reference is built by make_image_ref().
    return type_rank() == TypeRank::only ? virtual_path : make_image_ref(virtual_path);
}

// Hands two steps to probe(): the first connects and tests the folder, the second reads from the
// patient table. The connection is declared outside both because the second step uses the one that
// the first opened, and so it must run after it.
bool DbswinSource::check_connection(std::string_view warning_prefix)
{
    const auto database = opened();
    std::optional<DbswinConnection> connection;
    return probe(
        warning_prefix,
        [&] {
            connection.emplace(connect(database.get()));
            connection->query(connection_check);
            // Takes the folder from the same snapshot as the connection, so both tests concern one
            // configuration even when another one is published meanwhile.
            check_folder(pr1_path(database.get()), image_folder_label, FolderUse::read);
        },
        [&] { connection->query(reading_check); });
}

// Opens what the settings describe, publishes it and then tests it. Failures end up as the error
// state of the source and in the log; whether it worked is seen from is_available().
void DbswinSource::initialize()
{
    const Json config = this->config();
    const auto previous = opened();
    OpenedDatabase database;
    try {
        // The running copy manager is offered so that it can go on when it still suits the
        // settings.
        database = init_dbswin_from_config(config, previous ? previous->copy_manager : nullptr);
    } catch (const std::exception& error) {
        // The preceding snapshot stays published here. reload() relies on that to notice that
        // nothing new was opened.
        mark_unavailable(error.what());
        logging::error("Datenquelle DBSWIN nicht erreichbar: {}", error.what());
        return;
    }
    auto next = std::make_shared<Opened>(Opened{.connection_factory = std::move(database.connection_factory),
                                                .copy_manager = database.copy_manager,
                                                .pr1_path = database.pr1_path,
                                                .db_file = database.db_file});
    // Published before the old copy manager stops, so new requests already use the new database by
    // then. It is also published before the test: a database that fails it stays known, and
    // healthcheck() can test it again without opening everything anew.
    opened_.publish(next);
    // The managers are compared because a reused one now serves the new snapshot, and stopping it
    // would end the updates of the database just opened.
    if (previous && previous->copy_manager && previous->copy_manager != next->copy_manager)
        previous->copy_manager->stop();

    if (!check_connection("Datenquelle DBSWIN nicht erreichbar: "))
        return;
    logging::info("Datenquelle DBSWIN verbunden. Mode={}, DB={}", mode_as_written(config), next->db_file);
}

// Applies new settings, or reads the present ones again when none are given, and reports whether
// the source can be used afterwards.
bool DbswinSource::reload(const std::optional<Json>& config)
{
    if (config)
        set_config(*config);
    configure();
    // Held until the comparison below. Each successful opening publishes a new object, and as this
    // pointer keeps the old one alive, its address cannot be reused; equal pointers therefore mean
    // that nothing was opened.
    const auto previous = opened();
    initialize();
    // Settings that open nothing must not leave the previous database in use.
    if (opened() == previous)
        shutdown();
    return is_available();
}

bool DbswinSource::healthcheck()
{
    // Without an open database, a check tries to open one, so a source that failed at the start or
    // was shut down can recover by itself. Otherwise the existing snapshot is only tested.
    const auto database = opened();
    if (!database || !database->connection_factory) {
        initialize();
        return is_available();
    }
    return check_connection("Healthcheck DBSWIN fehlgeschlagen: ");
}

void DbswinSource::reconnect()
{
    initialize();
}

// Tells from the settings alone where the data lies, without using the open database, so it also
// answers while the source is down. No folder or an unreadable ini gives no location instead of an
// error.
std::optional<std::string> DbswinSource::data_location() const
{
    const Json config = this->config();
    const std::string data_folder = setting_text(config, "DBSDATA_PATH");
    if (data_folder.empty())
        return std::nullopt;
    try {
        const GdbsIni ini = read_gdbs_ini(data_folder);
        // In server mode the server and the path of its database are joined by "|", as the path
        // alone would not tell two servers apart.
        return text::lower(mode_as_written(config)) == "server" ? ini.server + "|" + ini.server_db_path
                                                                : ini.embedded_db_file;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void DbswinSource::shutdown()
{
    // The lifecycle runs one step at a time, so nothing publishes between these two lines.
    const std::shared_ptr<const Opened> previous = opened();
    // The new snapshot has no factory and no copy manager, so later connects throw; the two paths
    // stay for the status. It is published before the manager stops, so no new request picks up a
    // database whose updates are ending.
    if (previous)
        opened_.publish(Opened{.pr1_path = previous->pr1_path, .db_file = previous->db_file});
    if (previous && previous->copy_manager)
        previous->copy_manager->stop();
    // Passes the present error on again, so that marking the source unavailable does not lose the
    // reason of an earlier failure.
    mark_unavailable(last_error());
}

Json DbswinSource::get_status() const
{
    const auto database = opened();
    // Picks a field by a pointer to member, so that a missing snapshot and an empty text both
    // become null.
    const auto text_or_null = [&](const std::string Opened::* field) {
        return database && !((*database).*field).empty() ? Json((*database).*field) : Json();
    };
    Json status = {{"key", key()},
                   {"name", name()},
                   {"available", is_available()},
                   {"error", last_error_json()},
                   {"mode", mode_as_written(config())},
                   {"db_file", text_or_null(&Opened::db_file)},
                   {"pr1_path", text_or_null(&Opened::pr1_path)}};
    add_cannot_read(status);
    return status;
}

// Patients

std::vector<Json> DbswinSource::list_patients(const std::string& query, int limit)
{
    return list_patients_on(connection(), query, limit);
}

// Every call opens a connection, and every search reads all patients, which cost more than one statement that
// finds the patients of all texts at once and marks each with the texts that find it.
std::vector<std::vector<Json>> DbswinSource::list_patients_for_each(const std::vector<std::string>& queries, int limit)
{
    // Answers stand at the positions of their queries, and one that can match nothing keeps its
    // empty list.
    std::vector<std::vector<Json>> answers(queries.size());
    std::vector<std::size_t> searched;
    std::vector<sql::Statement> conditions;
    for (std::size_t index = 0; index < queries.size(); ++index) {
        // Blank texts have no condition worth combining and go the single way, the only one here
        // to which the limit is passed.
        if (text::trim(queries[index]).empty()) {
            answers[index] = list_patients(queries[index], limit);
        } else if (std::optional<sql::Statement> condition = search_condition(queries[index])) {
            // Both lists grow together, so the position of a condition leads back to its query.
            // With the queries "", "Meier" and "Kurz", searched is {1, 2}, and condition 0 belongs
            // to query 1.
            searched.push_back(index);
            conditions.push_back(std::move(*condition));
        }
    }
    if (conditions.empty())
        return answers;

    const DbswinConnection connection = this->connection();
    // The text of a statement has a limit.
    constexpr std::size_t texts_per_statement = 64;
    // 130 conditions make three statements, of 64, 64 and 2, all over the same connection.
    for (std::size_t first = 0; first < conditions.size(); first += texts_per_statement) {
        const std::size_t end = std::min(conditions.size(), first + texts_per_statement);
        std::vector<std::string> marks;
        std::vector<std::string> any;
        sql::Statement statement;
        for (std::size_t index = first; index < end; ++index) {
            // Each matching condition contributes its number and a blank, so a patient found by
            // conditions 0 and 3 is marked "0 3 ". The number counts over all statements and not
            // within one.
            marks.push_back(fmt::format("IIF({}, '{} ', '')", conditions[index].text, index));
            statement.parameters.insert(statement.parameters.end(), conditions[index].parameters.begin(),
                                        conditions[index].parameters.end());
        }
        // A second loop and not part of the first, because placeholders are filled by position: in
        // the text all marks come before the WHERE clause, so all their parameters must come
        // before the repeated ones. One loop for both would mix them up as soon as there are two
        // conditions.
        for (std::size_t index = first; index < end; ++index) {
            any.push_back(conditions[index].text);
            statement.parameters.insert(statement.parameters.end(), conditions[index].parameters.begin(),
                                        conditions[index].parameters.end());
        }
        statement.text = fmt::format("{}, {} AS marks {} WHERE {} {}", list_columns, text::join(marks, " || "),
                                     list_tables, text::join(any, " OR "), list_grouping);
        for (const sql::Row& row : connection.query(statement)) {
            const Json patient = patient_row(row);
            for (const std::string& mark : text::split(row.at(5).text(), " ")) {
                const std::optional<std::int64_t> index = text::parse_integer(mark);
                // The trailing blank leaves an empty last piece, and whatever gives no number in
                // range is passed over. One patient can go into several answers.
                if (index && *index >= 0 && static_cast<std::size_t>(*index) < searched.size())
                    answers[searched[static_cast<std::size_t>(*index)]].push_back(patient);
            }
        }
    }
    return answers;
}

std::optional<std::vector<Json>> DbswinSource::list_patients_of_card_numbers(const std::vector<std::string>& numbers)
{
    // Without this, no numbers would still run the part below that delivers every card number with
    // other characters.
    if (numbers.empty())
        return std::vector<Json>{};
    // A card number of digits alone is its own reduced form, so it is found only by that number; a card number of
    // any other characters may reduce to any of them.
    std::vector<std::string> listed;
    // Duplicates must go before the lists are cut: UNION ALL keeps equal rows, so a number
    // standing in two lists would deliver its patient twice. Numbers longer than the column would
    // make Firebird refuse the whole statement.
    for (const std::string& number : numbers) {
        if (text::is_digits(number) && fits_column(number, "patient", "pnr")
            && std::ranges::find(listed, number) == listed.end())
            listed.push_back(number);
    }
    const auto part = [](std::string_view condition) {
        return fmt::format("{} {} WHERE {} {}", list_columns, list_tables, condition, list_grouping);
    };
    // Apart, the numbers are looked up by the index, which a condition of both would not use.
    sql::Statement statement{part("p.pnr NOT SIMILAR TO '[0-9]+'")};
    // Firebird takes at most 1,500 values in one list.
    constexpr std::size_t values_per_list = 1000;
    // 2,500 numbers make lists of 1,000, 1,000 and 500, each one a further part of the same
    // statement.
    for (std::size_t first = 0; first < listed.size(); first += values_per_list) {
        const std::size_t count = std::min(listed.size() - first, values_per_list);
        // UNION ALL is enough because no patient is in two parts: the first takes only numbers
        // that are not all digits, the others take digits, and no number is listed twice.
        // Placeholders and parameters are added by the same count.
        statement.text +=
            " UNION ALL " + part(fmt::format("p.pnr IN ({})", text::join(std::vector<std::string>(count, "?"), ", ")));
        statement.parameters.insert(statement.parameters.end(), listed.begin() + static_cast<std::ptrdiff_t>(first),
                                    listed.begin() + static_cast<std::ptrdiff_t>(first + count));
    }
    std::vector<Json> patients;
    for (const sql::Row& row : connection().query(statement))
        patients.push_back(patient_row(row));
    return patients;
}

// Builds the part of a WHERE clause that finds one text, with its parameters in the order of the
// placeholders. No value means that the text can match no patient; callers must then answer with
// nothing and not leave the condition out.
std::optional<sql::Statement> DbswinSource::search_condition(const std::string& query) const
{
    const std::string search = text::trim(query);
    // A text that the archive's code page cannot hold is in no column.
    if (!text::to_windows_1252(search))
        return std::nullopt;
    sql::Statement condition;
    std::vector<std::string> alternatives;
    // Adds the alternative and its parameter together, so their numbers stay equal whichever
    // columns are skipped. A column shorter than the text cannot contain it, and sending it would
    // be an error in Firebird.
    const auto add = [&](std::string_view column, std::string alternative) {
        if (!fits_column(search, "patient", column))
            return;
        alternatives.push_back(std::move(alternative));
        condition.parameters.emplace_back(search);
    };
    // CONTAINING finds the text anywhere in the name and ignores letter case, while a card number
    // has to match as a whole. "Meier" thus gives two alternatives and "12" three.
    add("pnname", "p.pnname CONTAINING ?");
    add("pvname", "p.pvname CONTAINING ?");
    if (text::is_digits(search))
        add("pnr", "p.pnr = ?");
    // Happens for a text of more than 64 characters, which is too long for both names and for the
    // number.
    if (alternatives.empty())
        return std::nullopt;
    // The parentheses keep the alternatives together wherever the condition is put, inside IIF()
    // or beside others.
    condition.text = "(" + text::join(alternatives, " OR ") + ")";
    return condition;
}

Json DbswinSource::patient_row(const sql::Row& row) const
{
    // The card number is also the local id of the patient, hence column 0 twice. Missing names
    // stay null, while missing dates become empty texts.
    return make_patient_record({.local_id = row.at(0).text(),
                                .guid = make_patient_guid(patient_like(row)),
                                .last_name = row.at(2).text_or_null(),
                                .first_name = row.at(3).text_or_null(),
                                .birth_date = format_date(row.at(1)).value_or(""),
                                .card_number = row.at(0).text(),
                                .last_recording = format_date(row.at(4)).value_or("")});
}

std::vector<Json> DbswinSource::list_patients_on(const DbswinConnection& connection, const std::string& query,
                                                 int limit) const
{
    sql::Statement statement{fmt::format("{} {}", list_columns, list_tables)};
    if (!query.empty()) {
        std::optional<sql::Statement> condition = search_condition(query);
        // A text that cannot match gives no patients; going on without a condition would list all
        // of them.
        if (!condition)
            return {};
        statement.text += " WHERE " + condition->text;
        statement.parameters = std::move(condition->parameters);
    }
    statement.text += list_grouping;
    // The clauses must follow in the order WHERE, GROUP BY, ORDER BY. A search is neither sorted
    // nor limited here, so `limit` has an effect only for the empty query.
    if (query.empty()) {
        statement.text += list_order_and_limit;
        statement.parameters.emplace_back(std::int64_t{limit});
    }

    std::vector<Json> patients;
    for (const sql::Row& row : connection.query(statement))
        patients.push_back(patient_row(row));
    return patients;
}

std::optional<Json> DbswinSource::get_patient_by_guid(const std::string& guid)
{
    // The GUID is not a column but is made from the patient's values, so it is computed row by row
    // until one matches. The cost grows with the number of patients.
    for (const sql::Row& row : connection().query({std::string{all_patients}})) {
        if (make_patient_guid(patient_like(row)) != guid)
            continue;
        const std::string number = row.at(0).text();
        return Json{{"source", key()},
                    {"source_id", number},
                    {"id", make_global_id(number)},
                    {"guid", guid},
                    {"nachname", row.at(2).text_or_null()},
                    {"vorname", row.at(3).text_or_null()},
                    {"geburtsdatum", format_date(row.at(1)).value_or("")},
                    {"kartei", number},
                    {"cardid", number}};
    }
    return std::nullopt;
}

std::optional<Json> DbswinSource::find_patient_for_sso(const std::string& patid, const std::string& firstname,
                                                       const std::string& lastname)
{
    // Tested before connecting: a value longer than its column can equal nothing stored there, and
    // Firebird would answer with an error instead of no rows.
    if (!fits_column(patid, "patient", "pnr") || !fits_column(firstname, "patient", "pvname")
        || !fits_column(lastname, "patient", "pnname"))
        return std::nullopt;
    // All three values have to match exactly; the search by parts of a name is not used for a
    // sign-on.
    const auto rows = connection().query({std::string{patient_for_sso}, {patid, firstname, lastname}});
    if (rows.empty())
        return std::nullopt;
    const sql::Row& row = rows.front();
    const std::string number = row.at(0).text();
    return Json{{"source", key()},
                {"source_id", number},
                {"id", make_global_id(number)},
                {"guid", make_patient_guid(patient_like(row))},
                {"name", last_comma_first(row.at(2).text(), row.at(3).text())},
                {"cardid", number},
                {"birthday", format_date(row.at(1)).value_or("")},
                {"vorname", row.at(3).text_or_null()},
                {"nachname", row.at(2).text_or_null()}};
}

// Describes one recording. A stored file that is missing, forbidden or outside the folder still
// gives a record, with "application/octet-stream" as its type and no extension. Other errors, such
// as unreadable values of the row, go to get_patient_details(), which leaves the recording out.
Json DbswinSource::recording_record(const sql::Row& row, const RecordingPaths& paths, const os::Path& pr1) const
{
    std::string mimetype = "application/octet-stream";
    os::Path original;
    try {
        const ResolvedImage image = resolve_dbswin_virtual_path(pr1, paths.path);
        // Kept before the content is looked at, so when reading the type fails, the hints below
        // still know the stored file.
        original = image.original_path;
        mimetype = detect_image_mimetype(image.content);
    } catch (const NotFoundError& error) {
        logging::warning("DBSWIN-Aufnahme ohne Originaldatei: {}", error.what());
    } catch (const os::OutsideFolderError& error) {
        log_refused_link(error);
    } catch (const PermissionError& error) {
        logging::warning("DBSWIN-Aufnahme nicht lesbar: {}", error.what());
    }
    // JPEG 2000 is announced as PNG. This has to happen before the record is filled, so that
    // "file_ext" becomes "png" as well.
    if (mimetype == "image/jp2")
        mimetype = "image/png";

    // subtyp and objclass are numbers in the database and become decimal text; sekobjekte is a
    // blob whose bytes are read as Latin-1.
    const std::string subtyp = safe_text(row.at(5));
    const std::string sekobjekte = blob_text(row.at(6));
    const std::string objclass = safe_text(row.at(7));
    const auto optional_text = [](const std::optional<std::string>& value) { return value ? Json(*value) : Json(); };

    Json record = Json::object();
    record["source"] = key();
    record["source_id"] = paths.item_id;
    record["id"] = make_global_id(paths.item_id);
    record["aufnahmezeit"] = optional_text(format_time(row.at(3)));
    record["datum"] = optional_text(format_date(row.at(4)));
    record["file_type"] = "dbswin";
    record["mime_type"] = mimetype;
    record["file_ext"] = extension_from_mimetype(mimetype);
    record["orig"] = image_ref(paths.orig);
    record["path"] = image_ref(paths.path);
    record["preview_path"] = image_ref(paths.path);
    record["preview_is_raster"] = true;
    record["original_dicom_available"] = false;
    record["original_dicom_path"] = nullptr;
    // With no resolved file, the inversion is false without reading sidecars, and the old format
    // is judged by the name in the database instead of the name on disk.
    record["viewerHints"] = {
        {"invertDefault", should_invert_image(paths.path, pr1, original)},
        {"legacyDbswin", is_dbswin_legacy_path(original.empty() ? paths.orig : os::utf8_of(original))},
        {"sourceKind", is_xray_virtual_path(paths.path) ? "xray" : "photo"}};
    record["anatomic_regions"] = dbswin_anatomic_regions(sekobjekte, subtyp);
    // A recording without an area shows its type here, matching the regions above, which are drawn
    // from both.
    record["anatomic_regions_raw"] = sekobjekte.empty() ? subtyp : sekobjekte;
    record["zahndetails_dbswin"] = {{"dbswin_typ_code", subtyp},
                                    {"dbswin_bereich_code", sekobjekte},
                                    {"dbswin_objclass", objclass},
                                    {"typ", dbswin_object_label(subtyp)},
                                    {"bereich", dbswin_area_label(sekobjekte, subtyp)}};
    record["DBSWIN"] = true;
    record["root_node"] = nullptr;
    record["typ"] = "DBSWIN";
    return record;
}

std::optional<Json> DbswinSource::get_patient_details(const std::string& patient_id)
{
    const std::string local_id = parse_global_id(patient_id);
    // An id that is too long or outside the code page can belong to no patient, so the answer is
    // "not found" and no query runs that Firebird might refuse.
    if (!fits_column(local_id, "patient", "pnr") || !text::to_windows_1252(local_id))
        return std::nullopt;
    // One snapshot serves both queries and the image folder, so a reload during the request cannot
    // pair these rows with the files of another archive.
    const auto opened = this->opened();
    std::vector<sql::Row> recordings;
    sql::Row patient;
    {
        // The block ends the connection before the files are looked at; with many recordings on a
        // slow share, it would otherwise stay open all that time.
        const DbswinConnection database = connect(opened.get());
        auto patients = database.query({std::string{one_patient}, {local_id}});
        if (patients.empty())
            return std::nullopt;
        patient = std::move(patients.front());
        recordings = database.query({std::string{recordings_of_patient}, {local_id}});
    }

    const os::Path pr1 = pr1_path(opened.get());
    Json aufnahmen = Json::array();
    for (const sql::Row& row : recordings) {
        // Rows whose file name gives no paths have nothing to show and are dropped without a log
        // line.
        const auto paths = dbswin_paths(row.at(2).text());
        if (!paths)
            continue;
        // A row whose values cannot be read, or whose file name makes no path, is left out.
        const auto skip = [&](const std::exception& error) {
            logging::warning("DBSWIN-Aufnahme übergangen: {}: {}", paths->orig, error.what());
        };
        // The handlers stand inside the loop, so a bad row costs only its own recording. Errors of
        // other types still end the request.
        try {
            aufnahmen.push_back(recording_record(row, *paths, pr1));
        } catch (const DataError& error) {
            skip(error);
        } catch (const ValueError& error) {
            skip(error);
        }
    }

    const std::string number = patient.at(0).text();
    return Json{{"source", key()},
                {"source_id", number},
                {"id", make_global_id(number)},
                {"aufnahmen", std::move(aufnahmen)},
                {"cardid", number},
                {"karteinummer", number},
                {"geburtsdatum", format_date(patient.at(1)).value_or("")},
                {"guid", make_patient_guid(patient_like(patient))},
                {"nachname", patient.at(2).text_or_null()},
                {"vorname", patient.at(3).text_or_null()}};
}

// Settings

SettingsSchema DbswinSource::get_settings_schema() const
{
    // The keys are those that the settings are read by, so a key renamed here must be renamed in
    // validate_settings() and data_location() too. The values of the mode's options are the ones
    // that validate_settings() accepts.
    return {
        .title = "DBSWIN",
        .icon = "fa-solid fa-database",
        .image_icon = std::string{ICON},
        .fields = {
            settings_fields::enabled(),
            settings_fields::match_by_patient_id(),
            {.key = "MODE",
             .label = "Modus",
             .type = FieldType::select,
             .options = {{"embedded", "Embedded"}, {"server", "Server"}}},
            {.key = "EMBEDDED_COPY_DIR", .label = "Embedded Kopie-Verzeichnis", .type = FieldType::path},
            {.key = "EMBEDDED_COPY_INTERVAL",
             .label = "Kopie aktualisieren alle Sekunden",
             .type = FieldType::number,
             .default_value = 600},
            {.key = "DBSDATA_PATH", .label = "DBSDATA Pfad", .type = FieldType::path, .required = true},
            {.key = "UID", .label = "Benutzer", .type = FieldType::text, .default_value = "DDADMIN", .required = true},
            {.key = "PWD",
             .label = "Passwort",
             .type = FieldType::password,
             .default_value = "kelvar",
             .required = true},
        }};
}

// Looks only at the settings themselves and opens nothing. Errors speak of what a connection
// needs, while an empty password is only a warning.
ValidationResult DbswinSource::validate_settings(const Json& config) const
{
    ValidationResult result;
    const Json& mode = setting(config, "MODE");
    // A missing mode passes, as it counts as embedded elsewhere. The comparison is exact, so
    // "Server" with a capital letter is an error.
    if (!mode.is_null() && mode != "embedded" && mode != "server")
        result.errors.emplace_back("Ungültiger DBSWIN-Modus.");
    if (!text::truthy(setting(config, "DBSDATA_PATH")))
        result.errors.emplace_back("DBSDATA Pfad fehlt.");
    if (!text::truthy(setting(config, "UID")))
        result.errors.emplace_back("Benutzer fehlt.");
    if (!text::truthy(setting(config, "PWD")))
        result.warnings.emplace_back("Passwort ist leer.");
    return result;
}

// Tries settings without publishing anything: the running database, its snapshot and the state of
// the source stay as they are.
ConnectionTestResult DbswinSource::test_settings(const Json& config)
{
    return run_connection_test(validate_settings(config), [&] {
        // Unlike initialize(), it passes no copy manager, so the trial does not take over the one
        // in use.
        OpenedDatabase database = init_dbswin_from_config(config);
        // A trial leaves no copy and no updater behind.
        const auto discard_copy = [&] {
            if (database.copy_manager) {
                // Stopping comes first, so that no updater works on the copy while it is
                // discarded.
                database.copy_manager->stop();
                database.copy_manager->discard();
            }
        };
        try {
            // Lives only inside the try block. It is gone before discard_copy() runs on either way
            // out, since leaving the block by an exception destroys it before the handler starts;
            // the copy is thus no longer in use by this connection when it is removed.
            const DbswinConnection connection = database.connection_factory();
            connection.query(connection_check);
            check_folder(os::path_from_utf8(database.pr1_path), image_folder_label, FolderUse::read);
            test_reading([&] { connection.query(reading_check); });
        } catch (...) {
            // Cleans up and passes the same exception on, so the caller still learns why the trial
            // failed.
            discard_copy();
            throw;
        }
        discard_copy();
        return ConnectionTestResult{
            .success = true, .message = "DBSWIN-Verbindung erfolgreich.", .details = database.ini_info};
    });
}

} // namespace tavrinox::dbswin
