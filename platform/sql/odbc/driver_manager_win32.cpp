/*
 * Converts the UTF-8 connection string to UTF-16 and connects through the wide ODBC call.
 */
#include "platform/sql/odbc/driver_manager.h"

#include "platform/text/utf16.h"

namespace tavrinox::sql {

SQLRETURN driver_connect(SQLHDBC connection, const std::string& connection_string, const std::string& /*driver*/)
{
    const std::u16string units = text::to_utf16(connection_string);
    // wchar_t has 16 bits on Windows, so each unit copies over unchanged.
    std::wstring wide(units.begin(), units.end());
    return SQLDriverConnectW(connection, nullptr, wide.data(), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
}

} // namespace tavrinox::sql
