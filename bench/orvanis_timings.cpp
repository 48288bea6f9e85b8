// Times the Orvanis source on an archive database and prints, as JSON, the median milliseconds of each operation
// and the statements that it sent, so that they can be timed on their own.
// Usage: orvanis_timings DATABASE_FILE SEARCH PATIENT_ID

#include <algorithm>
#include <chrono>
#include <iostream>

#include "services/data_sources/orvanis/queries.h"
#include "services/data_sources/orvanis/source.h"

namespace tavrinox {
namespace {

// One call runs untimed first, so costs that arise just once stay out of the figures. Nine timed
// calls follow; sorted, they have indices 0 to 8, and 9 / 2 = 4 picks the middle one.
template <typename Action>
double median_milliseconds(const Action& action)
{
    std::vector<double> times;
    action();
    for (int run = 0; run < 9; ++run) {
        const auto start = std::chrono::steady_clock::now();
        action();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::ranges::sort(times);
    return times[times.size() / 2];
}

// Gives the statement's text and its parameters in the statement's own order, so that a caller can
// bind them again by position.
Json statement_json(const sql::Select& select)
{
    const sql::Statement statement = select.statement();
    Json parameters = Json::array();
    for (const sql::Value& value : statement.parameters) {
        std::visit(
            [&](const auto& content) {
                using Content = std::decay_t<decltype(content)>;
                // Booleans, 64-bit integers and strings keep their JSON type. Other kinds of value
                // go out as their text form, so a reader of the output sees a string there.
                if constexpr (std::is_same_v<Content, bool> || std::is_same_v<Content, std::int64_t>
                              || std::is_same_v<Content, std::string>)
                    parameters.push_back(content);
                else
                    parameters.push_back(value.text());
            },
            value.content());
    }
    return {{"text", statement.text}, {"parameters", parameters}};
}

int run(const std::string& database_file, const std::string& search, std::int64_t patient_id)
{
    // The registry asks for twice its page of 20 when there is no search text.
    constexpr int listed = 40;
    const Json settings = {{"BASE_PATH", "."},
                           {"DATABASE", {{"DRIVER", "SQLite3"}, {"SERVER", "localhost"}, {"DATABASE", database_file}}}};
    orvanis::OrvanisSource source(settings, "orvanis");
    source.configure();
    if (!source.healthcheck()) {
        std::cerr << source.last_error().value_or("") << "\n";
        return 1;
    }

    // Both counts are set from inside the timed lambdas, which capture them by reference. They
    // hold their final values once `timings` is built, so the output must be put together after
    // it.
    std::size_t hits = 0;
    std::size_t recordings = 0;
    // In the details action, value() throws when the source returns no record, so a missing
    // patient cannot pass for a quick answer.
    const Json timings = {
        {"empty_search", median_milliseconds([&] { source.list_patients("", listed); })},
        {"name_search", median_milliseconds([&] { hits = source.list_patients(search, listed).size(); })},
        {"details", median_milliseconds([&] {
             recordings = recordings_of(source.get_patient_details(std::to_string(patient_id)).value()).size();
         })},
    };
    // These calls take the same search texts, limit and patient id as the timed ones, and the keys
    // match those of `timings`. Change both together. The details have two statements, the
    // patient's and then the recordings'.
    const Json statements = {
        {"empty_search", {statement_json(orvanis::patient_list_query("", listed))}},
        {"name_search", {statement_json(orvanis::patient_list_query(search, listed))}},
        {"details",
         {statement_json(orvanis::patient_query(patient_id)), statement_json(orvanis::recordings_query(patient_id))}},
    };
    std::cout << Json{{"ours", timings},
                      {"statements", statements},
                      {"hits", hits},
                      {"recordings", recordings},
                      {"connection_string", orvanis::connection_string(settings["DATABASE"])}}
                     .dump()
              << "\n";
    return 0;
}

} // namespace
} // namespace tavrinox

int main(int argc, char** argv)
{
    // argc counts the program's name too, so three arguments make 4. Exit code 2 means wrong usage
    // and 1 a failed health check.
    if (argc != 4) {
        std::cerr << "Usage: orvanis_timings DATABASE_FILE SEARCH PATIENT_ID\n";
        return 2;
    }
    return tavrinox::run(argv[1], argv[2], std::stoll(argv[3]));
}
