#include "platform/sql/odbc/driver_manager.h"

#include <vector>

namespace tavrinox::sql {

SQLRETURN driver_connect(SQLHDBC connection, const std::string& connection_string)
{
    // The drivers take UTF-8 here, whereas unixODBC mangles wide text on its way to a narrow driver.
    std::vector<SQLCHAR> bytes(connection_string.begin(), connection_string.end());
    bytes.push_back(0);
    return SQLDriverConnect(connection, nullptr, bytes.data(), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
}

} // namespace tavrinox::sql
