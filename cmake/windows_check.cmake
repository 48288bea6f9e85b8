# The Windows check build: platform/os, every module above platform/ and the main program compiled with MinGW,
# and the programs that test the service host under Wine. The other platform modules need third-party libraries
# built for Windows; here they are empty stand-ins, so that what depends on them still compiles.

include(cmake/windows_headers.cmake)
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
# Nor is the tree prepared, so the build data that the data sources link is a stand-in too.
add_library(generated INTERFACE)

add_modules_below(platform/os core services blueprints apps)

add_library(tavrinox_main OBJECT tavrinox.cpp)
target_link_libraries(tavrinox_main PRIVATE apps_main core_security core_service)

add_subdirectory(tests/windows)
# The probe carries the version resource and the event messages that the executable build gives the program.
enable_language(RC)
add_version_resource(service_probe)
add_event_messages(service_probe)
