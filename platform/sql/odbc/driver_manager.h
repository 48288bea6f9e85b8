// The ODBC interface, and the one call that differs between the systems. Internal to this folder.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

#include <string>

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

namespace tavrinox::sql {

// Connects without ever prompting. The connection string is UTF-8; `driver` names the driver that it uses, in
// lower case, or its data source where it names no driver.
SQLRETURN driver_connect(SQLHDBC connection, const std::string& connection_string, const std::string& driver);

} // namespace tavrinox::sql
