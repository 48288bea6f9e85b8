#include "platform/sql/odbc/driver_manager.h"

#include <mutex>
#include <set>
#include <shared_mutex>
#include <vector>

namespace tavrinox::sql {

SQLRETURN driver_connect(SQLHDBC connection, const std::string& connection_string, const std::string& driver)
{
    // unixODBC loads a driver's library, and looks up its functions, through a loader that keeps its last error in
    // a global, pointing into the thread's own error text; each connection's lookups set it. When a library fails
    // to load, unixODBC prints that error: if another connection is being made at once, the text may be the other
    // thread's, freed while it is printed. So a driver that has not yet connected in this process, and may not
    // load, connects alone; one that has connects beside the others, and one that waits for its database holds up
    // none of them. Windows' driver manager needs no such care.
    static std::shared_mutex connecting;
    static std::set<std::string> loaded; // Read while `connecting` is shared, changed while it is held alone.
    // The drivers take UTF-8 here, whereas unixODBC mangles wide text on its way to a narrow driver.
    std::vector<SQLCHAR> bytes(connection_string.begin(), connection_string.end());
    bytes.push_back(0);
    const auto connect = [&] {
        return SQLDriverConnect(connection, nullptr, bytes.data(), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    };
    {
        const std::shared_lock beside(connecting);
        if (loaded.contains(driver))
            return connect();
    }
    const std::scoped_lock alone(connecting);
    const SQLRETURN result = connect();
    if (SQL_SUCCEEDED(result))
        loaded.insert(driver);
    return result;
}

} // namespace tavrinox::sql
