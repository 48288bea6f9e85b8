// The unit tests reach their databases through the machine's ODBC drivers, under entries of their own: those of
// the system, less the switches for the drivers' own logs. Debian's entries for psqlODBC turn on its protocol log
// (CommLog), which would leave a file in the temporary folder at every run.

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "tests/unit/support/temporary_folder.h"

namespace tavrinox {
namespace {

bool switches_a_log(std::string line)
{
    line.erase(0, line.find_first_not_of(" \t"));
    for (const std::string key : {"CommLog", "Debug", "Trace"}) {
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0
            && line.find_first_not_of(" \t", key.size()) == line.find('=', key.size()))
            return true;
    }
    return false;
}

class OwnDriverEntries {
public:
    OwnDriverEntries()
    {
        // A death test runs this program anew, and the child, which ends without cleaning up, keeps its parent's.
        if (std::getenv(inherited))
            return;
        const char* system_folder = std::getenv("ODBCSYSINI");
        std::ifstream system(std::filesystem::path(system_folder ? system_folder : "/etc") / "odbcinst.ini");
        std::ofstream own(folder_.emplace() / "odbcinst.ini");
        for (std::string line; std::getline(system, line);) {
            if (!switches_a_log(line))
                own << line << '\n';
        }
        // Before any test: the driver manager reads the variable once.
        ::setenv("ODBCSYSINI", folder_->path().c_str(), 1);
        ::setenv(inherited, "1", 1);
    }

private:
    static constexpr const char* inherited = "TAVRINOX_TEST_DRIVER_ENTRIES";
    std::optional<TemporaryFolder> folder_;
};

const OwnDriverEntries entries;

} // namespace
} // namespace tavrinox
