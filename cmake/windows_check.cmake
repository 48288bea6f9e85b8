# The Windows check build: platform/os, every module above platform/ and the main program compiled with MinGW,
# and the programs that test the service host under Wine. The other platform modules need third-party libraries
# built for Windows; here they are empty stand-ins, so that what depends on them still compiles.

# fmt and nlohmann JSON are headers that do not depend on the system; the build machine's copies serve.
find_path(TAVRINOX_HOST_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
find_path(TAVRINOX_HOST_FMT_INCLUDE fmt/format.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
if(NOT TAVRINOX_HOST_INCLUDE OR NOT TAVRINOX_HOST_FMT_INCLUDE)
    message(FATAL_ERROR "The Windows check build needs the headers of fmt and nlohmann JSON")
endif()
# Only these two folders, never the build machine's C library headers.
set(host_headers ${PROJECT_BINARY_DIR}/host_headers)
file(MAKE_DIRECTORY ${host_headers})
file(CREATE_LINK ${TAVRINOX_HOST_INCLUDE}/nlohmann ${host_headers}/nlohmann SYMBOLIC)
file(CREATE_LINK ${TAVRINOX_HOST_FMT_INCLUDE}/fmt ${host_headers}/fmt SYMBOLIC)

add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${host_headers}
                                          INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${host_headers})
find_package(Threads REQUIRED)

file(GLOB_RECURSE platform_lists CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/platform/*/CMakeLists.txt)
foreach(list ${platform_lists})
    cmake_path(GET list PARENT_PATH folder)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${folder})
    string(REPLACE "/" "_" name ${folder})
    if(NOT name STREQUAL "platform_os")
        add_library(${name} INTERFACE)
    endif()
endforeach()

add_modules_below(platform/os core services blueprints apps)

add_library(tavrinox_main OBJECT tavrinox.cpp)
target_link_libraries(tavrinox_main PRIVATE apps_main core_security core_service)

add_subdirectory(tests/windows)
# The probe carries the version resource that the executable build gives the program.
enable_language(RC)
add_version_resource(service_probe)
