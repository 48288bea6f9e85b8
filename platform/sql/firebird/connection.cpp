#include "platform/sql/firebird/connection.h"

#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include <fmt/core.h>
#include <ibase.h>

#include "platform/errors.h"
#include "platform/os/files.h"
#include "platform/os/interrupt.h"
#include "platform/os/process.h"
#include "platform/os/shared_library.h"
#include "platform/sql/firebird/attach_gate.h"
#include "platform/text/code_pages.h"
#include "platform/text/strings.h"

namespace tavrinox::sql::firebird {

struct Client {
    explicit Client(const os::Path& path)
        : library(path)
    {
    }

    os::SharedLibrary library;

    // NOLINTNEXTLINE(bugprone-macro-parentheses): the argument is a name that the macro declares
#define FIREBIRD_FUNCTION(name) decltype(&::name) name = library.function<decltype(::name)>(#name)
    FIREBIRD_FUNCTION(fb_interpret);
    FIREBIRD_FUNCTION(isc_attach_database);
    FIREBIRD_FUNCTION(isc_close_blob);
    FIREBIRD_FUNCTION(isc_commit_transaction);
    FIREBIRD_FUNCTION(isc_detach_database);
    FIREBIRD_FUNCTION(isc_dsql_allocate_statement);
    FIREBIRD_FUNCTION(isc_dsql_describe);
    FIREBIRD_FUNCTION(isc_dsql_execute);
    FIREBIRD_FUNCTION(isc_dsql_fetch);
    FIREBIRD_FUNCTION(isc_dsql_free_statement);
    FIREBIRD_FUNCTION(isc_dsql_prepare);
    FIREBIRD_FUNCTION(isc_get_segment);
    FIREBIRD_FUNCTION(isc_open_blob);
    FIREBIRD_FUNCTION(isc_rollback_transaction);
    FIREBIRD_FUNCTION(isc_start_transaction);
#undef FIREBIRD_FUNCTION
};

namespace {

constexpr ISC_STATUS end_of_rows = 100;
constexpr ISC_SHORT win1252_id = 53;
constexpr ISC_DATE first_day = -678575; // 1 January 1
constexpr char connect_timeout_seconds = 10;

// What the administrator is told, in German, for the first error code of `status` that has a reason of its own.
// Firebird's own text follows it in brackets, for the one who looks further.
std::string_view german_reason(const ISC_STATUS* status)
{
    static const std::map<ISC_STATUS, std::string_view> reasons{
        {isc_network_error, "Der Datenbankserver ist nicht erreichbar"},
        {isc_net_connect_err, "Der Datenbankserver ist nicht erreichbar"},
        {isc_net_read_err, "Die Verbindung zum Datenbankserver ist abgebrochen"},
        {isc_net_write_err, "Die Verbindung zum Datenbankserver ist abgebrochen"},
        {isc_conn_lost, "Die Verbindung zum Datenbankserver ist abgebrochen"},
        {isc_login, "Benutzer oder Passwort der Datenbank wurden abgelehnt"},
        {isc_no_priv, "Dem Datenbankbenutzer fehlen Leserechte"},
        {isc_io_error, "Die Datenbankdatei kann nicht geöffnet werden"},
        {isc_sys_request, "Die Datenbankdatei kann nicht geöffnet werden"},
        {isc_bad_db_format, "Die Datei ist keine Firebird-Datenbank"},
        {isc_unavailable, "Die Datenbank ist nicht verfügbar"},
        {isc_shutdown, "Die Datenbank ist heruntergefahren"},
        {isc_lock_conflict, "Die Datenbank ist durch einen anderen Zugriff gesperrt"},
        {isc_lock_timeout, "Die Datenbank ist durch einen anderen Zugriff gesperrt"},
        {isc_deadlock, "Die Datenbank ist durch einen anderen Zugriff gesperrt"},
        {isc_dsql_relation_err, "Die Datenbank hat nicht den erwarteten Aufbau"},
        {isc_dsql_error, "Die Datenbank hat die Abfrage abgelehnt"},
    };
    // The vector is a list of clusters, each a kind and its value; a counted string takes one more.
    for (const ISC_STATUS* item = status; *item != isc_arg_end; item += *item == isc_arg_cstring ? 3 : 2) {
        if (*item != isc_arg_gds)
            continue;
        if (const auto found = reasons.find(item[1]); found != reasons.end())
            return found->second;
    }
    return "Datenbankfehler";
}

// An attachment and its transaction. The destructor ends whichever of the two has begun.
struct Attachment {
    explicit Attachment(const Client& client_library)
        : client(client_library)
    {
    }
    Attachment(const Attachment&) = delete;

    ~Attachment()
    {
        // A rollback would leave a dead transaction in the archive's books, so it is only the last resort.
        if (transaction && client.isc_commit_transaction(status, &transaction) != 0)
            client.isc_rollback_transaction(status, &transaction);
        if (database)
            gate->detach([this] { client.isc_detach_database(status, &database); });
    }

    void check(ISC_STATUS result) const
    {
        if (result == 0)
            return;
        std::vector<std::string> lines;
        std::array<char, 1024> line{};
        for (const ISC_STATUS* next = status; client.fb_interpret(line.data(), line.size(), &next) > 0;)
            lines.emplace_back(line.data());
        const std::string message = text::join(lines, " - ");
        throw RuntimeError(fmt::format("{} ({})", german_reason(status),
                                       text::is_valid_utf8(message) ? message : text::from_windows_1252(message)));
    }

    const Client& client;
    std::shared_ptr<AttachGate> gate;
    ISC_STATUS_ARRAY status{};
    isc_db_handle database{};
    isc_tr_handle transaction{};
};

std::string attach_options(const Login& login)
{
    std::string options(1, isc_dpb_version1);
    const auto add = [&](char tag, std::string_view value) {
        if (value.size() > 255)
            throw ValueError("Benutzer oder Passwort ist zu lang.");
        options.append({tag, static_cast<char>(value.size())}).append(value);
    };
    add(isc_dpb_utf8_filename, {});
    add(isc_dpb_user_name, login.user);
    add(isc_dpb_password, login.password);
    add(isc_dpb_lc_ctype, "WIN1252");
    add(isc_dpb_connect_timeout, std::string{connect_timeout_seconds, 0, 0, 0});
    // Otherwise a reader tidies up old row versions, which writes to the database.
    add(isc_dpb_no_garbage_collect, {});
    return options;
}

// The description of a statement's parameters or columns, with room for one value of each.
class Fields {
public:
    explicit Fields(std::size_t count)
        : description_(XSQLDA_LENGTH(count + 1))
        , values_(count)
        , null_flags_(count)
    {
        get()->version = SQLDA_VERSION1;
        get()->sqln = get()->sqld = static_cast<ISC_SHORT>(count);
    }

    XSQLDA* get() { return reinterpret_cast<XSQLDA*>(description_.data()); }
    std::size_t size() const { return values_.size(); }
    XSQLVAR& operator[](std::size_t index) { return *(get()->sqlvar + index); }

    void set_buffer(std::size_t index, std::string bytes)
    {
        values_[index] = std::move(bytes);
        (*this)[index].sqldata = values_[index].data();
        (*this)[index].sqlind = &null_flags_[index];
    }

private:
    std::vector<char> description_;
    std::vector<std::string> values_;
    std::vector<ISC_SHORT> null_flags_;
};

void bind_parameter(Fields& fields, std::size_t index, const Value& parameter)
{
    auto bytes = text::to_windows_1252(parameter.text());
    if (!bytes || bytes->size() > std::numeric_limits<ISC_SHORT>::max())
        throw ValueError("Der Text lässt sich nicht an die Datenbank übergeben.");
    XSQLVAR& field = fields[index];
    field.sqltype = SQL_TEXT;
    field.sqlsubtype = win1252_id;
    field.sqllen = static_cast<ISC_SHORT>(bytes->size());
    fields.set_buffer(index, std::move(*bytes));
}

template <typename Stored>
Stored read_as(const XSQLVAR& field)
{
    Stored value;
    std::memcpy(&value, field.sqldata, sizeof value);
    return value;
}

// Dates count days from 17 November 1858, and times ten-thousandths of a second from midnight.
text::DateTime to_date_time(ISC_DATE date, ISC_TIME time)
{
    using namespace std::chrono;
    const year_month_day day{sys_days{1858y / November / 17} + days{date}};
    const auto seconds = static_cast<int>(time / ISC_TIME_SECONDS_PRECISION);
    return {.year = static_cast<int>(day.year()),
            .month = static_cast<int>(static_cast<unsigned>(day.month())),
            .day = static_cast<int>(static_cast<unsigned>(day.day())),
            .hour = seconds / 3600,
            .minute = seconds / 60 % 60,
            .second = seconds % 60};
}

class Cursor {
public:
    explicit Cursor(Attachment& attachment)
        : attachment_(attachment)
    {
        attachment_.check(client_.isc_dsql_allocate_statement(status_, &attachment_.database, &handle_));
    }
    Cursor(const Cursor&) = delete;

    ~Cursor() { client_.isc_dsql_free_statement(status_, &handle_, DSQL_drop); }

    std::vector<Row> run(const Statement& statement)
    {
        Fields columns = prepare(statement.text);
        Fields input(statement.parameters.size());
        for (std::size_t index = 0; index < statement.parameters.size(); ++index)
            bind_parameter(input, index, statement.parameters[index]);
        attachment_.check(
            client_.isc_dsql_execute(status_, &attachment_.transaction, &handle_, SQL_DIALECT_V6, input.get()));

        std::vector<Row> rows;
        while (fetch(columns)) {
            Row& row = rows.emplace_back();
            row.reserve(columns.size());
            for (std::size_t index = 0; index < columns.size(); ++index)
                row.push_back(read_value(columns[index]));
        }
        return rows;
    }

private:
    Fields prepare(const std::string& statement)
    {
        Fields counted(0);
        attachment_.check(client_.isc_dsql_prepare(status_, &attachment_.transaction, &handle_, 0, statement.c_str(),
                                                   SQL_DIALECT_V6, counted.get()));
        Fields columns(static_cast<std::size_t>(counted.get()->sqld));
        attachment_.check(client_.isc_dsql_describe(status_, &handle_, SQL_DIALECT_V6, columns.get()));
        for (std::size_t index = 0; index < columns.size(); ++index) {
            // A varying text has its length in front.
            columns.set_buffer(index, std::string(static_cast<ISC_USHORT>(columns[index].sqllen) + 2U, '\0'));
        }
        return columns;
    }

    bool fetch(Fields& columns)
    {
        const ISC_STATUS result = client_.isc_dsql_fetch(status_, &handle_, SQL_DIALECT_V6, columns.get());
        if (result == end_of_rows)
            return false;
        attachment_.check(result);
        return true;
    }

    Value read_value(const XSQLVAR& field)
    {
        if (*field.sqlind < 0)
            return {};
        // The lowest bit says whether the column may be null.
        switch (field.sqltype & ~1) {
        case SQL_TEXT:
            return text::trim_end(text::from_windows_1252({field.sqldata, static_cast<ISC_USHORT>(field.sqllen)}), " ");
        case SQL_VARYING:
            return text::from_windows_1252({field.sqldata + 2, read_as<ISC_USHORT>(field)});
        case SQL_SHORT:
            return std::int64_t{read_as<ISC_SHORT>(field)};
        case SQL_LONG:
            return std::int64_t{read_as<ISC_LONG>(field)};
        case SQL_INT64:
            return read_as<std::int64_t>(field);
        case SQL_TYPE_DATE:
            return to_date_time(read_as<ISC_DATE>(field), 0);
        case SQL_TYPE_TIME:
            return to_date_time(first_day, read_as<ISC_TIME>(field));
        case SQL_TIMESTAMP: {
            const auto stamp = read_as<ISC_TIMESTAMP>(field);
            return to_date_time(stamp.timestamp_date, stamp.timestamp_time);
        }
        case SQL_BLOB:
            return read_blob(read_as<ISC_QUAD>(field));
        default:
            throw NotImplementedError(fmt::format("Firebird-Datentyp {} wird nicht unterstützt.", field.sqltype & ~1));
        }
    }

    // After an error the blob stays open until the transaction ends.
    std::string read_blob(ISC_QUAD id)
    {
        isc_blob_handle blob{};
        attachment_.check(client_.isc_open_blob(status_, &attachment_.database, &attachment_.transaction, &blob, &id));
        std::string bytes;
        std::array<char, 16384> piece;
        while (true) {
            unsigned short length = 0;
            const ISC_STATUS result = client_.isc_get_segment(status_, &blob, &length, piece.size(), piece.data());
            if (result == isc_segstr_eof)
                break;
            if (result != isc_segment)
                attachment_.check(result);
            bytes.append(piece.data(), length);
        }
        attachment_.check(client_.isc_close_blob(status_, &blob));
        return bytes;
    }

    Attachment& attachment_;
    const Client& client_ = attachment_.client;
    ISC_STATUS* status_ = attachment_.status;
    isc_stmt_handle handle_{};
};

} // namespace

const Client& load_client(const os::Path& library)
{
    static std::mutex mutex;
    static std::map<os::Path, Client> clients;
    const std::lock_guard lock(mutex);
    return clients.try_emplace(library, library).first->second;
}

// Undoes what the client library does to the process at its first calls. The engine loads its plugins and character
// sets as libraries of their own, and its exit handlers unload them while the process ends: their thread-local
// storage goes with them, which LeakSanitizer then reads at exit, and crashes in. And the library takes over Ctrl+C
// and SIGTERM to shut its engine down on a thread of its own, which then unloads the plugins while the process's
// own ending runs their code.
struct AfterFirstCalls {
    AfterFirstCalls() = default;
    AfterFirstCalls(const AfterFirstCalls&) = delete;
    AfterFirstCalls& operator=(const AfterFirstCalls&) = delete;
    ~AfterFirstCalls()
    {
        os::keep_loaded_libraries();
        os::reclaim_interrupts();
    }
};

struct Connection::Session : Attachment {
    using Attachment::Attachment;
};

Connection::Connection(const Client& client, const Login& login)
    : session_(std::make_unique<Session>(client))
{
    const std::string options = attach_options(login);
    session_->gate = AttachGate::of(login.database);
    {
        // Also after an attachment that failed, which has loaded the engine as well.
        const AfterFirstCalls settle;
        session_->gate->attach([&](bool opens) {
            // The engine locks a file of this machine that it opens, while this process may start children.
            std::optional<os::NoChildStarting> no_child_starting;
            if (opens && os::is_file(os::path_from_utf8(login.database)))
                no_child_starting.emplace();
            session_->check(client.isc_attach_database(session_->status, 0, login.database.c_str(), &session_->database,
                                                       static_cast<short>(options.size()), options.data()));
        });
    }

    // The one kind of transaction that never waits for the archive's own program, nor holds it up.
    constexpr std::array<char, 5> read_only{isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed, isc_tpb_rec_version,
                                            isc_tpb_nowait};
    session_->check(client.isc_start_transaction(session_->status, &session_->transaction, 1, &session_->database,
                                                 static_cast<int>(read_only.size()), read_only.data()));
}

Connection::Connection(Connection&&) noexcept = default;
Connection::~Connection() = default;

std::vector<Row> Connection::query(const Statement& statement) const
{
    return Cursor(*session_).run(statement);
}

} // namespace tavrinox::sql::firebird
