#include "services/data_sources/orvanis/archive_database.h"

#include <array>
#include <utility>

#include <fmt/core.h>

#include "platform/errors.h"
#include "platform/text/strings.h"

namespace tavrinox::orvanis {

namespace {

using namespace std::chrono_literals;

constexpr auto recycle_after = 280s;

// The words of `text`, with quotes and brackets around names removed.
std::vector<std::string> leading_words(std::string_view text, std::size_t count)
{
    std::vector<std::string> words;
    std::size_t at = 0;
    while (words.size() < count && at < text.size()) {
        while (at < text.size() && std::string_view{" \t\r\n("}.find(text[at]) != std::string_view::npos)
            ++at;
        std::string word;
        while (at < text.size() && std::string_view{" \t\r\n("}.find(text[at]) == std::string_view::npos)
            word += text[at++];
        if (!word.empty())
            words.push_back(text::trim(word, "\"[]`"));
    }
    return words;
}

} // namespace

ArchiveDatabase::ArchiveDatabase(std::string connection_string, std::optional<std::chrono::seconds> time_limit)
    : pool_(std::move(connection_string), recycle_after, time_limit)
{
}

std::vector<sql::Row> ArchiveDatabase::query(const sql::Select& select)
{
    return query(select.statement());
}

std::vector<sql::Row> ArchiveDatabase::query(const sql::Statement& statement)
{
    refuse_writes(statement);
    return pool_.query(statement);
}

void ArchiveDatabase::ping()
{
    query(sql::Statement{"SELECT 1"});
}

std::unique_ptr<sql::OdbcConnection> ArchiveDatabase::connect() const
{
    return std::make_unique<sql::OdbcConnection>(pool_.connection_string(), pool_.time_limit());
}

std::vector<sql::Row> ArchiveDatabase::query(sql::OdbcConnection& connection, const sql::Select& select)
{
    const sql::Statement statement = select.statement();
    refuse_writes(statement);
    return connection.query(statement);
}

void refuse_writes(const sql::Statement& statement)
{
    const auto words = leading_words(statement.text, 4);
    const std::string verb = words.empty() ? "" : text::ascii_upper(words[0]);
    // Values only ever travel as parameters, so a semicolon could only begin a second statement.
    if (verb == "SELECT" && !text::contains(statement.text, ";"))
        return;

    // The table follows the verb, or a word such as INTO, FROM or TABLE after it.
    constexpr std::array fillers{"INTO", "FROM", "TABLE", "ONLY"};
    std::string table = "?";
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (std::ranges::find(fillers, text::ascii_upper(words[i])) == fillers.end()) {
            table = words[i];
            break;
        }
    }
    const bool removes = verb == "DELETE" || verb == "DROP" || verb == "TRUNCATE";
    throw RuntimeErrorReadOnly(fmt::format("READ-ONLY BLOCK: Versuch auf Tabelle '{}' zu schreiben ({}).", table,
                                           removes ? "Löschen" : "Neu/Update"));
}

} // namespace tavrinox::orvanis
