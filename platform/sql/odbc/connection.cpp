#include "platform/sql/odbc/connection.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>

#include <fmt/core.h>

#include "platform/errors.h"
#include "platform/os/environment.h"
#include "platform/sql/odbc/driver_manager.h"
#include "platform/text/strings.h"
#include "platform/text/utf16.h"

namespace tavrinox::sql {

namespace {

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t));

using WideText = std::vector<SQLWCHAR>;

// Ends with a NUL, which also gives the empty text an address.
WideText to_wide(std::string_view value)
{
    const std::u16string units = text::to_utf16(value);
    WideText result(units.begin(), units.end());
    result.push_back(0);
    return result;
}

// `length` is what the driver reported, which exceeds the buffer when the text was cut.
template <std::size_t size>
std::string from_wide(const std::array<SQLWCHAR, size>& buffer, SQLSMALLINT length)
{
    const auto end = buffer.begin() + std::clamp<std::ptrdiff_t>(length, 0, size - 1);
    return text::from_utf16(std::u16string(buffer.begin(), end));
}

// The state of each diagnostic record, in order, and the driver's own words for all of them.
struct Diagnostics {
    std::vector<std::string> states;
    std::string text;
};

enum class Step { connecting, statement };

// What the administrator is told, in German, for the first state of `states` that has a reason of its own. The
// drivers agree on few states: PostgreSQL's, for one, reports a refused password as a failed connection.
std::string_view german_reason(const std::vector<std::string>& states, Step step)
{
    constexpr std::string_view broken = "Die Verbindung zur Datenbank ist abgebrochen";
    constexpr std::string_view login = "Benutzer oder Passwort der Datenbank wurden abgelehnt";
    constexpr std::string_view layout = "Die Datenbank hat nicht den erwarteten Aufbau";
    constexpr std::string_view locked = "Die Datenbank ist durch einen anderen Zugriff gesperrt";
    constexpr std::string_view late = "Die Datenbank hat nicht rechtzeitig geantwortet";
    static const std::map<std::string_view, std::string_view> reasons{
        {"08S01", broken},
        {"08003", broken},
        {"08007", broken},
        {"28000", login},
        {"28P01", login},
        {"3D000", "Die Datenbank wurde nicht gefunden"},
        {"40001", locked},
        {"40P01", locked},
        {"42501", "Dem Datenbankbenutzer fehlen Leserechte"},
        {"42S02", layout},
        {"42S22", layout},
        {"42P01", layout},
        {"42703", layout},
        {"HYT00", late},
        {"HYT01", late},
        {"IM002", "Der ODBC-Treiber ist nicht installiert"},
        {"IM003", "Der ODBC-Treiber kann nicht geladen werden"},
    };
    for (const std::string& state : states) {
        if (const auto found = reasons.find(state); found != reasons.end())
            return found->second;
    }
    if (step == Step::connecting)
        return "Die Verbindung zur Datenbank ist fehlgeschlagen";
    // Then by the class of the first state.
    const std::string_view first = states.empty() ? std::string_view{} : std::string_view{states.front()};
    if (first.starts_with("08"))
        return broken;
    if (first.starts_with("28"))
        return login;
    if (first.starts_with("42"))
        return "Die Datenbank hat die Abfrage abgelehnt";
    return "Datenbankfehler";
}

// The reason in German, and the driver's own words after it in brackets for whoever looks further.
std::string described(std::string_view reason, const Diagnostics& diagnostics)
{
    return fmt::format("{} ({})", reason, diagnostics.text);
}

class Handle {
public:
    Handle(SQLSMALLINT type, const Handle* parent)
        : type_(type)
    {
        const SQLRETURN result = SQLAllocHandle(type, parent ? parent->handle_ : nullptr, &handle_);
        if (parent)
            parent->check(result);
        else if (!SQL_SUCCEEDED(result))
            throw RuntimeError("Der ODBC-Treibermanager ist nicht verfügbar.");
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { SQLFreeHandle(type_, handle_); }

    SQLHANDLE get() const { return handle_; }

    // Throws the handle's diagnostics unless `result` is a success.
    void check(SQLRETURN result) const
    {
        if (SQL_SUCCEEDED(result))
            return;
        const Diagnostics found = diagnostics(result);
        throw RuntimeError(described(german_reason(found.states, Step::statement), found));
    }

    // What the handle's last call of the interface, which returned `result`, left.
    Diagnostics diagnostics(SQLRETURN result) const
    {
        Diagnostics found;
        std::vector<std::string> messages;
        std::array<SQLWCHAR, SQL_SQLSTATE_SIZE + 1> state{};
        std::array<SQLWCHAR, 1024> message{};
        SQLINTEGER native_code = 0;
        SQLSMALLINT length = 0;
        for (SQLSMALLINT record = 1; SQL_SUCCEEDED(SQLGetDiagRecW(type_, handle_, record, state.data(), &native_code,
                                                                  message.data(), message.size(), &length));
             ++record) {
            found.states.push_back(from_wide(state, SQL_SQLSTATE_SIZE));
            messages.push_back(fmt::format("[{}] {}", found.states.back(), text::trim(from_wide(message, length))));
        }
        found.text = messages.empty() ? fmt::format("ODBC-Fehler {}", result) : text::join(messages, "; ");
        return found;
    }

private:
    SQLSMALLINT type_;
    SQLHANDLE handle_ = nullptr;
};

struct Environment : Handle {
    Environment()
        : Handle(SQL_HANDLE_ENV, nullptr)
    {
        // The driver manager and the drivers convert between wide and narrow text by the locale.
        os::use_utf8_character_type();
        // NOLINTNEXTLINE(performance-no-int-to-ptr): ODBC passes integer attributes as pointers.
        check(SQLSetEnvAttr(get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0));
    }
};

// The driver manager writes a global of its own whenever it makes an environment, so two threads must not make one
// at once: the process makes one environment, once, and makes every connection in it. It is never freed, so that a
// connection that ends late at exit still has it.
const Environment& process_environment()
{
    static const Environment* const environment = new Environment();
    return *environment;
}

// A value in the form that the driver reads when the statement runs. It must not move once it is bound.
class Parameter {
public:
    void bind(const Handle& statement, SQLUSMALLINT number, const Value& value)
    {
        std::visit([this](const auto& content) { store(content); }, value.content());
        statement.check(SQLBindParameter(statement.get(), number, SQL_PARAM_INPUT, c_type_, sql_type_, size_, 0, data_,
                                         std::max<SQLLEN>(length_, 0), &length_));
    }

private:
    template <typename T>
    void store_fixed(T value, SQLSMALLINT c_type, SQLSMALLINT sql_type)
    {
        data_ = &buffer_.emplace<T>(value);
        length_ = sizeof value;
        c_type_ = c_type;
        sql_type_ = sql_type;
    }

    void store(std::monostate) { length_ = SQL_NULL_DATA; }
    void store(bool value) { store_fixed<SQLCHAR>(value ? 1 : 0, SQL_C_BIT, SQL_BIT); }
    void store(double value) { store_fixed(value, SQL_C_DOUBLE, SQL_DOUBLE); }

    void store(std::int64_t value)
    {
        // The SQL Server driver that comes with Windows predates 64-bit parameters.
        if (value == static_cast<SQLINTEGER>(value))
            store_fixed(static_cast<SQLINTEGER>(value), SQL_C_SLONG, SQL_INTEGER);
        else
            store_fixed(value, SQL_C_SBIGINT, SQL_BIGINT);
    }

    void store(const text::DateTime& value) { store(text::format_datetime(value, "%Y-%m-%dT%H:%M:%S")); }

    void store(const std::string& value)
    {
        // SQL Server takes longer texts only as the long type.
        constexpr SQLULEN longest_plain_text = 4000;
        WideText& wide = buffer_.emplace<WideText>(to_wide(value));
        const std::size_t characters = wide.size() - 1;
        data_ = wide.data();
        length_ = static_cast<SQLLEN>(characters * sizeof(SQLWCHAR));
        // One declared size for all plain texts lets the server reuse its plan.
        size_ = std::max<SQLULEN>(characters, longest_plain_text);
        sql_type_ = characters > longest_plain_text ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
    }

    std::variant<SQLCHAR, SQLINTEGER, std::int64_t, double, WideText> buffer_;
    SQLPOINTER data_ = nullptr;
    SQLLEN length_ = 0;
    SQLSMALLINT c_type_ = SQL_C_WCHAR;
    SQLSMALLINT sql_type_ = SQL_WVARCHAR;
    SQLULEN size_ = 1;
};

template <typename T>
std::optional<T> read_fixed(const Handle& statement, SQLUSMALLINT column, SQLSMALLINT c_type)
{
    T value{};
    SQLLEN length = 0;
    statement.check(SQLGetData(statement.get(), column, c_type, &value, sizeof value, &length));
    return length == SQL_NULL_DATA ? std::nullopt : std::optional(value);
}

template <typename T>
Value read_number(const Handle& statement, SQLUSMALLINT column, SQLSMALLINT c_type)
{
    const auto number = read_fixed<T>(statement, column, c_type);
    return number ? Value(*number) : Value();
}

Value read_date_time(const Handle& statement, SQLUSMALLINT column)
{
    const auto stamp = read_fixed<SQL_TIMESTAMP_STRUCT>(statement, column, SQL_C_TYPE_TIMESTAMP);
    if (!stamp)
        return {};
    const auto microsecond = static_cast<int>(stamp->fraction / 1000);
    return text::DateTime{stamp->year,   stamp->month,  stamp->day, stamp->hour,
                          stamp->minute, stamp->second, microsecond};
}

Value read_text(const Handle& statement, SQLUSMALLINT column)
{
    std::u16string units;
    std::array<SQLWCHAR, 1024> piece;
    constexpr auto capacity = static_cast<SQLLEN>(sizeof piece - sizeof(SQLWCHAR));
    for (bool complete = false; !complete;) {
        SQLLEN remaining = 0;
        const SQLRETURN result =
            SQLGetData(statement.get(), column, SQL_C_WCHAR, piece.data(), sizeof piece, &remaining);
        if (result == SQL_NO_DATA)
            break;
        statement.check(result);
        if (remaining == SQL_NULL_DATA)
            return {};
        complete = remaining != SQL_NO_TOTAL && remaining <= capacity;
        units.append(piece.begin(), piece.begin() + (complete ? remaining : capacity) / SQLLEN{sizeof(SQLWCHAR)});
    }
    return text::from_utf16(units);
}

Value read_cell(const Handle& statement, SQLUSMALLINT column, SQLSMALLINT sql_type)
{
    switch (sql_type) {
    case SQL_BIT:
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_BIGINT:
        return read_number<std::int64_t>(statement, column, SQL_C_SBIGINT);
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE:
        return read_number<double>(statement, column, SQL_C_DOUBLE);
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIMESTAMP:
        return read_date_time(statement, column);
    default:
        return read_text(statement, column);
    }
}

std::vector<Row> read_rows(const Handle& statement)
{
    SQLSMALLINT column_count = 0;
    statement.check(SQLNumResultCols(statement.get(), &column_count));
    if (column_count <= 0)
        return {};
    std::vector<SQLSMALLINT> types(column_count);
    // The PostgreSQL driver fails when it has no room for the name, although the name is not needed.
    std::array<SQLWCHAR, 128> name{};
    SQLSMALLINT name_length = 0;
    for (SQLUSMALLINT column = 1; column <= column_count; ++column) {
        statement.check(SQLDescribeColW(statement.get(), column, name.data(), name.size(), &name_length,
                                        &types[column - 1], nullptr, nullptr, nullptr));
    }

    std::vector<Row> rows;
    for (SQLRETURN result = 0; (result = SQLFetch(statement.get())) != SQL_NO_DATA;) {
        statement.check(result);
        Row& row = rows.emplace_back();
        row.reserve(types.size());
        for (SQLUSMALLINT column = 1; column <= column_count; ++column)
            row.push_back(read_cell(statement, column, types[column - 1]));
    }
    return rows;
}

// Inside braces a closing brace is written twice, so a single one would end the value early.
bool is_braced(std::string_view value)
{
    return value.size() >= 2 && value.front() == '{' && value.back() == '}'
        && !text::contains(text::replace_all(value.substr(1, value.size() - 2), "}}", ""), "}");
}

// The value of `key` in a connection string, whose keys ignore letter case, without the braces around it; none
// when the string does not set it.
std::optional<std::string> odbc_value(std::string_view connection_string, std::string_view key)
{
    std::size_t at = 0;
    while (at < connection_string.size()) {
        const std::size_t equals = connection_string.find('=', at);
        if (equals == std::string_view::npos)
            return std::nullopt;
        const std::string name = text::trim(connection_string.substr(at, equals - at));
        std::size_t end = equals + 1;
        std::string value;
        if (end < connection_string.size() && connection_string[end] == '{') {
            // Inside braces a closing brace is written twice.
            for (++end; end < connection_string.size(); ++end) {
                if (connection_string[end] == '}') {
                    if (end + 1 < connection_string.size() && connection_string[end + 1] == '}') {
                        value += '}';
                        ++end;
                        continue;
                    }
                    ++end;
                    break;
                }
                value += connection_string[end];
            }
            end = std::min(connection_string.find(';', end), connection_string.size());
        } else {
            end = std::min(connection_string.find(';', end), connection_string.size());
            value = text::trim(connection_string.substr(equals + 1, end - equals - 1));
        }
        if (text::ascii_lower(name) == text::ascii_lower(key))
            return value;
        at = end + 1;
    }
    return std::nullopt;
}

// The SQLite driver makes an empty database where the file that it is given is missing, unless told not to: a
// file moved aside for a while, or a path typed wrong, would leave a database of ours in the practice's folder.
// It waits for a lock as long as its own busy time-out, 100 s unless the connection string sets one in
// milliseconds, and ignores the login and query time-outs. It waits so while it connects and again in the
// statement, so each gets half of the time.
std::string for_the_driver(const std::string& connection_string, std::optional<std::chrono::seconds> time_limit)
{
    const bool is_sqlite = text::contains(text::lower(odbc_value(connection_string, "Driver").value_or("")), "sqlite");
    if (!is_sqlite)
        return connection_string;
    std::string result = connection_string;
    const auto add = [&result](std::string_view key, auto value) {
        if (odbc_value(result, key))
            return;
        result += fmt::format("{}{}={};", result.empty() || result.ends_with(';') ? "" : ";", key, value);
    };
    add("NoCreat", 1);
    if (time_limit)
        add("Timeout", std::chrono::duration_cast<std::chrono::milliseconds>(*time_limit).count() / 2);
    return result;
}

// Whether the driver that `connection_string` names is one that the driver manager knows. A driver manager that
// cannot tell, or a driver named by the path of its library, is taken at its word.
bool names_a_known_driver(std::string_view connection_string)
{
    const std::string driver = text::lower(odbc_value(connection_string, "Driver").value_or(""));
    const std::vector<std::string> installed = installed_odbc_drivers();
    return driver.empty() || installed.empty() || driver.find_first_of("/\\") != std::string::npos
        || std::ranges::any_of(installed, [&](const std::string& name) { return text::lower(name) == driver; });
}

void connect(const Handle& connection, const std::string& connection_string)
{
    const std::optional<std::string> driver = odbc_value(connection_string, "Driver");
    const SQLRETURN result =
        driver_connect(connection.get(), connection_string,
                       text::lower(driver ? *driver : "dsn=" + odbc_value(connection_string, "DSN").value_or("")));
    if (SQL_SUCCEEDED(result))
        return;
    const Diagnostics found = connection.diagnostics(result);
    // Only Windows' driver manager has a state of its own for a driver that it does not know.
    const std::string_view reason = names_a_known_driver(connection_string)
        ? german_reason(found.states, Step::connecting)
        : "Der ODBC-Treiber ist nicht installiert";
    throw RuntimeError(described(reason, found));
}

// NOLINTNEXTLINE(performance-no-int-to-ptr): ODBC passes integer attributes as pointers.
SQLPOINTER seconds_attribute(std::chrono::seconds time)
{
    return reinterpret_cast<SQLPOINTER>(time.count());
}

} // namespace

std::vector<std::string> installed_odbc_drivers()
try {
    const Environment& environment = process_environment();
    std::vector<std::string> drivers;
    std::array<SQLWCHAR, 512> name{};
    SQLSMALLINT length = 0;
    SQLSMALLINT attributes_length = 0;
    for (SQLUSMALLINT direction = SQL_FETCH_FIRST; SQL_SUCCEEDED(SQLDriversW(
             environment.get(), direction, name.data(), name.size(), &length, nullptr, 0, &attributes_length));
         direction = SQL_FETCH_NEXT)
        drivers.push_back(from_wide(name, length));
    return drivers;
} catch (const RuntimeError&) {
    return {};
}

std::string brace_odbc_value(std::string_view value)
{
    return is_braced(value) ? std::string(value) : fmt::format("{{{}}}", text::replace_all(value, "}", "}}"));
}

std::string quote_odbc_value(std::string_view value)
{
    const bool is_plain = value.find_first_of(";{}") == std::string_view::npos && text::trim(value) == value;
    return is_plain ? std::string(value) : brace_odbc_value(value);
}

struct OdbcConnection::Handles {
    Handle connection{SQL_HANDLE_DBC, &process_environment()};
    std::optional<std::chrono::seconds> time_limit;
};

OdbcConnection::OdbcConnection(const std::string& connection_string, std::optional<std::chrono::seconds> time_limit)
    : handles_(std::make_unique<Handles>())
{
    const Handle& connection = handles_->connection;
    handles_->time_limit = time_limit;
    if (!time_limit) {
        connect(connection, for_the_driver(connection_string, std::nullopt));
        return;
    }
    // A driver that does not know an attribute says so, and waits as it would anyway.
    SQLSetConnectAttrW(connection.get(), SQL_ATTR_LOGIN_TIMEOUT, seconds_attribute(*time_limit), 0);
    SQLSetConnectAttrW(connection.get(), SQL_ATTR_CONNECTION_TIMEOUT, seconds_attribute(*time_limit), 0);
    connect(connection, for_the_driver(connection_string, time_limit));
}

OdbcConnection::~OdbcConnection()
{
    SQLDisconnect(handles_->connection.get());
}

std::vector<Row> OdbcConnection::query(const Statement& statement)
{
    // ODBC numbers the parameters of a statement in 16 bits.
    if (statement.parameters.size() > std::numeric_limits<SQLUSMALLINT>::max())
        throw RuntimeError(fmt::format("Zu viele Parameter für eine ODBC-Anweisung: {}", statement.parameters.size()));
    std::vector<Parameter> parameters(statement.parameters.size());
    const Handle handle(SQL_HANDLE_STMT, &handles_->connection);
    if (handles_->time_limit)
        SQLSetStmtAttrW(handle.get(), SQL_ATTR_QUERY_TIMEOUT, seconds_attribute(*handles_->time_limit), 0);
    for (std::size_t index = 0; index < parameters.size(); ++index)
        parameters[index].bind(handle, static_cast<SQLUSMALLINT>(index + 1), statement.parameters[index]);

    WideText wide = to_wide(statement.text);
    const SQLRETURN result = SQLExecDirectW(handle.get(), wide.data(), SQL_NTS);
    if (result == SQL_NO_DATA)
        return {};
    handle.check(result);
    return read_rows(handle);
}

void OdbcConnection::ping()
{
    query({"SELECT 1"});
}

} // namespace tavrinox::sql
