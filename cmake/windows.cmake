# The complete Windows build links, statically, the libraries that scripts/build-windows-libraries leaves in
# TAVRINOX_WINDOWS_PREFIX, and MinGW's own (zlib, ODBC and the system's import libraries).
if(NOT TAVRINOX_WINDOWS_PREFIX OR NOT EXISTS ${TAVRINOX_WINDOWS_PREFIX}/lib/pkgconfig)
    message(FATAL_ERROR "TAVRINOX_WINDOWS_PREFIX names no folder of Windows libraries: run scripts/build-windows-libraries")
endif()
include(cmake/windows_headers.cmake)

set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
# Else CMake switches back to import libraries for the names that follow the last static library it found.
set(CMAKE_LINK_SEARCH_START_STATIC ON)
set(CMAKE_LINK_SEARCH_END_STATIC ON)
set(OPENSSL_USE_STATIC_LIBS ON)
set(PKG_CONFIG_ARGN --static)
set(ENV{PKG_CONFIG_LIBDIR} "${TAVRINOX_WINDOWS_PREFIX}/lib/pkgconfig:${TAVRINOX_MINGW_ROOT}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
