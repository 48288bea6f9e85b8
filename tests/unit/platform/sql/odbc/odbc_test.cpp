/*
 * Drives the ODBC connection and its pool against SQLite through the real driver, installed under
 * the name SQLite3. Statements go out with parameters bound to question marks, and answers come
 * back as rows read by column index. Data lives in memory, or in a temporary folder where a path
 * or a lock between connections matters; the folder is declared before the connections, so it
 * outlives them. Failures arrive as RuntimeError and are checked by parts of their text.
 */
#include <fstream>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "platform/errors.h"
#include "platform/sql/odbc/pool.h"
#include "tests/unit/support/temporary_folder.h"

namespace tavrinox::sql {
namespace {

using namespace std::chrono_literals;

// Each connection gets an empty database of its own from this string, so the tests can all name
// their table t without meeting each other's rows.
const std::string in_memory = "Driver={SQLite3};Database=:memory:;";

TEST(Odbc, SettingsCannotEndTheirValueInAConnectionString)
{
    // A value in braces stays as it is only if they close at its very end. In {a};UID={sa} the
    // first brace closes early and the rest would be read as a setting, so the whole is wrapped
    // and each closing brace doubled. In {a}} the pair is an escaped brace and the value is still
    // open; wrapping it gives five closing braces.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"(PRAXIS\SQL EXPRESS)", R"(PRAXIS\SQL EXPRESS)"},
        {"", ""},
        {"a;UID=sa", "{a;UID=sa}"},
        {" a", "{ a}"},
        {"a ", "{a }"},
        {"a}b{", "{a}}b{}"},
        {"{a;b}", "{a;b}"},
        {"{a}}b}", "{a}}b}"},
        {"{a};UID={sa}", "{{a}};UID={sa}}}"},
        {"{a}}", "{{a}}}}}"},
    };
    for (const auto& [value, quoted] : cases)
        EXPECT_EQ(quote_odbc_value(value), quoted);
}

TEST(Odbc, TextOfAnyLengthAndScriptComesBackUnchanged)
{
    OdbcConnection connection(in_memory);
    connection.query({"CREATE TABLE t (content TEXT)"});
    // The ending has 12 UTF-16 units, the last two a surrogate pair for the tooth. Paddings 1012
    // to 1015 make 1024 to 1027 units and move that pair over the boundary at 1024: just before
    // it, astride it at 1013, then beyond.
    for (const std::size_t padding : {0, 1012, 1013, 1014, 1015, 1022, 5000}) {
        const std::string written = std::string(padding, 'x') + "Größe ğ € 🦷";
        connection.query({"DELETE FROM t"});
        connection.query({"INSERT INTO t VALUES (?)", {written}});
        EXPECT_EQ(connection.query({"SELECT content FROM t"}).at(0).at(0).text(), written) << padding;
    }
}

TEST(Odbc, AStatementWithMoreParametersThanOdbcCanNumberIsRefused)
{
    OdbcConnection connection(in_memory);
    Statement statement{"SELECT 1"};
    // ODBC passes a parameter's number in 16 bits, so 65535 is the last one; 65536 would wrap
    // round to 0.
    statement.parameters.resize(65536);
    try {
        connection.query(statement);
        ADD_FAILURE() << "the statement was sent";
    } catch (const RuntimeError& error) {
        EXPECT_THAT(error.what(), testing::HasSubstr("Zu viele Parameter"));
    }
}

TEST(Odbc, ReadsNumbersDatesAndNulls)
{
    OdbcConnection connection(in_memory);
    connection.query({"CREATE TABLE t (big BIGINT, taken TIMESTAMP, empty TEXT, missing TEXT)"});
    // 2147483648 is one more than a signed 32-bit integer holds. The empty string and the null go
    // into columns of their own, since reading must keep them apart: one gives empty text, the
    // other a null pointer.
    connection.query({"INSERT INTO t VALUES (?, '1968-03-14 09:30:05', ?, ?)", {std::int64_t{2147483648}, "", {}}});

    // SQLite gives an expression no declared type, unlike the column taken, so the date in
    // MAX(taken) must be read without that hint.
    const Row row = connection.query({"SELECT *, MAX(taken) FROM t"}).at(0);
    const text::DateTime taken{1968, 3, 14, 9, 30, 5};
    EXPECT_EQ(row[0].integer(), 2147483648);
    EXPECT_EQ(row[1].date_time(), taken);
    EXPECT_EQ(row[2].text_or_null(), "");
    EXPECT_EQ(row[3].text_or_null(), nullptr);
    EXPECT_EQ(row[4].date_time(), taken);
}

TEST(Odbc, OpensADatabaseWhoseNameHasUmlauts)
{
    const TemporaryFolder folder;
    // An empty file is a valid empty SQLite database. It has to exist before connecting, and its
    // growth shows that the table went into the file of exactly this name.
    std::ofstream(folder / "Röntgen.db");
    OdbcConnection("Driver={SQLite3};Database=" + (folder / "Röntgen.db").string()).query({"CREATE TABLE t (a)"});
    EXPECT_GT(std::filesystem::file_size(folder / "Röntgen.db"), 0U);
}

TEST(Odbc, ATimeLimitBoundsTheWaitForALockThatAnotherConnectionHolds)
{
    const TemporaryFolder folder;
    const std::string held = "Driver={SQLite3};Database=" + (folder / "held.db").string();
    std::ofstream(folder / "held.db");
    OdbcConnection holder(held);
    holder.query({"CREATE TABLE t (a)"});
    // An exclusive transaction shuts out readers too, so even the SELECT below has to wait.
    holder.query({"BEGIN EXCLUSIVE"});

    // The driver would wait 100 s by itself, also while it connects.
    const auto began = std::chrono::steady_clock::now();
    EXPECT_THAT([&] { OdbcPool(held, 1h, 1s).query({"SELECT a FROM t"}); },
                testing::ThrowsMessage<RuntimeError>(testing::HasSubstr("locked")));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
    holder.query({"COMMIT"});
    EXPECT_NO_THROW(OdbcPool(held, 1h, 1s).query({"SELECT a FROM t"}));
}

// The reason in German, and the driver's own words after it in brackets for whoever looks further.
TEST(Odbc, FailuresAreToldInGermanWithTheDriversText)
{
    const TemporaryFolder folder;
    const std::string missing_folder = "Driver={SQLite3};Database=" + (folder / "fehlt" / "archiv.db").string();
    // A file that is not there is not made: a path typed wrong leaves no database of its own behind.
    const std::string missing_file = "Driver={SQLite3};Database=" + (folder / "archiv.db").string();
    // The two string variables need braces around them: with parentheses the statement would
    // declare a variable of that name instead of connecting.
    const struct {
        std::function<void()> attempt;
        std::string reason;
        std::string driver_text;
    } cases[] = {
        {[] { OdbcConnection("Driver={Kein Treiber};Database=:memory:;"); }, "Der ODBC-Treiber ist nicht installiert (",
         "Kein Treiber"},
        {[&] { OdbcConnection{missing_folder}; }, "Die Verbindung zur Datenbank ist fehlgeschlagen (",
         "connect failed"},
        {[&] { OdbcConnection{missing_file}; }, "Die Verbindung zur Datenbank ist fehlgeschlagen (", "connect failed"},
        {[] { OdbcConnection(in_memory).query({"SELECT a FROM patient"}); }, "Datenbankfehler (",
         "no such table: patient"},
    };
    for (const auto& [attempt, reason, driver_text] : cases) {
        try {
            attempt();
            ADD_FAILURE() << reason;
        } catch (const RuntimeError& error) {
            EXPECT_THAT(error.what(), testing::StartsWith(reason));
            EXPECT_THAT(error.what(), testing::HasSubstr(driver_text));
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST(Odbc, ConnectionsOpenedInManyThreadsAtOnceAllWork)
{
    // As the archives of a search each open their first connection on a thread of their own, some of them named by
    // a driver that is not installed. ThreadSanitizer sees the driver manager race with itself if each connection
    // makes an environment of its own; the sanitizers see it read another thread's freed error text if two drivers
    // fail to load at once.
    constexpr int thread_count = 8;
    for (int round = 0; round < 20; ++round) {
        std::latch go(thread_count);
        std::vector<std::string> answers(thread_count);
        {
            // Leaving this block joins the threads, so all answers are complete before they are
            // read. Each thread writes only its own element, which needs no lock.
            std::vector<std::jthread> threads;
            for (int index = 0; index < thread_count; ++index) {
                threads.emplace_back([&, index] {
                    go.arrive_and_wait();
                    try {
                        OdbcConnection connection(index % 2 == 0 ? in_memory : "Driver={Kein Treiber};");
                        answers[index] =
                            std::to_string(connection.query({"SELECT ?", {std::int64_t{index}}}).at(0).at(0).integer());
                    } catch (const RuntimeError& error) {
                        answers[index] = error.what();
                    }
                });
            }
        }
        for (int index = 0; index < thread_count; ++index) {
            if (index % 2 == 0)
                EXPECT_EQ(answers[index], std::to_string(index));
            else
                EXPECT_THAT(answers[index], testing::StartsWith("Der ODBC-Treiber ist nicht installiert ("));
        }
    }
}

TEST(Odbc, PoolReusesAConnectionUntilItIsTooOld)
{
    // A database in memory lives exactly as long as its connection.
    OdbcPool lasting(in_memory, 1h);
    lasting.query({"CREATE TABLE t (a)"});
    EXPECT_NO_THROW(lasting.query({"SELECT a FROM t"}));

    // With an age limit of zero, the connection that made the table is too old by the next query,
    // and its replacement starts empty.
    OdbcPool recycling(in_memory, 0ms);
    recycling.query({"CREATE TABLE t (a)"});
    EXPECT_THAT([&] { recycling.query({"SELECT a FROM t"}); },
                testing::ThrowsMessage<RuntimeError>(testing::HasSubstr("no such table")));
}

} // namespace
} // namespace tavrinox::sql
