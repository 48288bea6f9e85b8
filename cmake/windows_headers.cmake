# Header-only libraries that do not depend on the system: a Windows build takes the build machine's copies of
# fmt, nlohmann JSON and Boost (Asio, Beast). Only their folders are linked in, never the build machine's C
# library headers.
find_path(TAVRINOX_HOST_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
find_path(TAVRINOX_HOST_FMT_INCLUDE fmt/format.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
find_path(TAVRINOX_HOST_BOOST_INCLUDE boost/version.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
if(NOT TAVRINOX_HOST_INCLUDE OR NOT TAVRINOX_HOST_FMT_INCLUDE OR NOT TAVRINOX_HOST_BOOST_INCLUDE)
    message(FATAL_ERROR "The Windows build needs the headers of fmt, nlohmann JSON and Boost")
endif()
set(host_headers ${PROJECT_BINARY_DIR}/host_headers)
file(MAKE_DIRECTORY ${host_headers})
file(CREATE_LINK ${TAVRINOX_HOST_INCLUDE}/nlohmann ${host_headers}/nlohmann SYMBOLIC)
file(CREATE_LINK ${TAVRINOX_HOST_FMT_INCLUDE}/fmt ${host_headers}/fmt SYMBOLIC)
file(CREATE_LINK ${TAVRINOX_HOST_BOOST_INCLUDE}/boost ${host_headers}/boost SYMBOLIC)

add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${host_headers}
                                          INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${host_headers})
# find_package(Boost) then finds the linked folder by itself.
set(Boost_NO_BOOST_CMAKE ON)
set(Boost_INCLUDE_DIR ${host_headers} CACHE PATH "Boost's headers" FORCE)
