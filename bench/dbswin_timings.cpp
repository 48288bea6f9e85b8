// Times the DBSWIN source beside the bare work of Firebird and prints the figures, in milliseconds, as JSON.
// Usage: dbswin_timings SETTINGS_JSON SEARCH PATIENT_NUMBER

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <vector>

#include <fmt/core.h>

#include "platform/text/json.h"
#include "services/data_sources/dbswin/database.h"
#include "services/data_sources/dbswin/source.h"

namespace tavrinox::dbswin {
namespace {

// Runs the action twelve times, drops the first two runs and returns the middle of the other ten.
// With an even count that is the upper of the two middle values: sorted times of 1 to 10 give
// times[5], which is 6, not 5.5.
double median_milliseconds(const std::function<void()>& action)
{
    std::vector<double> times;
    for (int run = 0; run < 12; ++run) {
        const auto start = std::chrono::steady_clock::now();
        action();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    // Must come before the sort, which would otherwise put the two fastest runs at the front to be
    // dropped.
    times.erase(times.begin(), times.begin() + 2);
    std::ranges::sort(times);
    return times[times.size() / 2];
}

// The statements that the source sends, run on a connection of their own without any of its work around them.
const std::string search_statement = R"(
            SELECT p.pnr, p.gdate, p.pnname, p.pvname, MAX(x.aufndatum) AS last_aufnahme
            FROM patient p LEFT JOIN xrayvideo x ON x.pnr = p.pnr
            WHERE p.pnname CONTAINING ? OR p.pvname CONTAINING ?
            GROUP BY p.pnr, p.gdate, p.pnname, p.pvname)";
const std::string patient_statement = "SELECT pnr, gdate, pnname, pvname FROM patient WHERE pnr = ?";
const std::string recordings_statement = "SELECT vorgnr, ityp, orgfile, aufnzeit, aufndatum, subtyp, sekobjekte, "
                                         "objclass FROM xrayvideo WHERE pnr = ? ORDER BY aufndatum DESC, aufnzeit DESC";

// Returns the exit code of the program. When the source is not available, its last error goes to
// stderr and the result is 1; otherwise the figures go to stdout as one JSON object.
int run(const Json& settings, const std::string& search, const std::string& patient)
{
    DbswinSource source(settings, "dbswin");
    source.initialize();
    if (!source.is_available()) {
        std::cerr << source.last_error().value_or("") << '\n';
        return 1;
    }
    const OpenedDatabase database = init_dbswin_from_config(settings);

    // Overwritten in each run, so the count printed is that of the last one.
    std::size_t hits = 0;
    const double search_time = median_milliseconds([&] { hits = source.list_patients(search, 20).size(); });
    // The connection factory is called inside the timed action, so its cost counts in every run.
    // The search text is bound twice, once for each name column.
    const double bare_search =
        median_milliseconds([&] { database.connection_factory().query({search_statement, {search, search}}); });

    std::size_t recordings = 0;
    const double details_time =
        median_milliseconds([&] { recordings = recordings_of(*source.get_patient_details(patient)).size(); });
    // Both statements share one connection, so each run holds one call of the factory and two
    // queries.
    const double bare_details = median_milliseconds([&] {
        const DbswinConnection connection = database.connection_factory();
        connection.query({patient_statement, {patient}});
        connection.query({recordings_statement, {patient}});
    });

    std::cout << Json{{"hits", hits},
                      {"search", search_time},
                      {"bare_search", bare_search},
                      {"recordings", recordings},
                      {"details", details_time},
                      {"bare_details", bare_details}}
                     .dump()
              << '\n';
    return 0;
}

} // namespace
} // namespace tavrinox::dbswin

int main(int argc, char** argv)
{
    // The program's own name counts as the first of the four. SETTINGS_JSON is the JSON text
    // itself, not the name of a file.
    if (argc != 4) {
        std::cerr << "Usage: dbswin_timings SETTINGS_JSON SEARCH PATIENT_NUMBER\n";
        return 2;
    }
    return tavrinox::dbswin::run(tavrinox::text::parse_json(argv[1]), argv[2], argv[3]);
}
