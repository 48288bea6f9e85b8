# Every folder of sources is one static library, named after its path: platform/text is `platform_text`.

set(TAVRINOX_LAYERS platform core services blueprints apps)

# add_module([DEPENDS <our modules>...] [USES <third-party targets>...])
#
# Takes the folder's .cpp files, leaving out those for the other operating system. What a module USES
# stays private to it, and it may depend only on modules of its own layer or a lower one.
function(add_module)
    cmake_parse_arguments(PARSE_ARGV 0 module "" "" "DEPENDS;USES")
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE "/" "_" name ${folder})
    refuse_upward_dependencies(${name} ${module_DEPENDS})

    file(GLOB sources CONFIGURE_DEPENDS *.cpp)
    if(WIN32)
        list(FILTER sources EXCLUDE REGEX "_posix\\.cpp$")
    else()
        list(FILTER sources EXCLUDE REGEX "_win32\\.cpp$")
    endif()

    if(sources)
        add_library(${name} STATIC ${sources})
        target_link_libraries(${name} PRIVATE ${module_USES})
        set(scope PUBLIC)
    else()
        add_library(${name} INTERFACE)
        set(scope INTERFACE)
    endif()
    target_include_directories(${name} ${scope} ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} ${scope} ${module_DEPENDS} fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
    set_property(GLOBAL APPEND PROPERTY TAVRINOX_MODULES ${name})
endfunction()

function(refuse_upward_dependencies name)
    string(REGEX MATCH "^[a-z]+" layer ${name})
    list(FIND TAVRINOX_LAYERS ${layer} level)
    foreach(dependency ${ARGN})
        string(REGEX MATCH "^[a-z]+" dependency_layer ${dependency})
        list(FIND TAVRINOX_LAYERS ${dependency_layer} dependency_level)
        if(level GREATER_EQUAL 0 AND dependency_level GREATER level)
            message(FATAL_ERROR "${name} must not depend on ${dependency}, which lies in a higher layer")
        endif()
    endforeach()
endfunction()

# Adds every folder with a CMakeLists.txt in or below the given ones.
function(add_modules_below)
    foreach(root ${ARGN})
        file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${root}/CMakeLists.txt)
        foreach(list ${lists})
            cmake_path(GET list PARENT_PATH folder)
            add_subdirectory(${folder})
        endforeach()
    endforeach()
endfunction()

# For a module that loops over pixels, after add_module(): at -O2, GCC leaves loops of unknown length scalar.
function(vectorize_module)
    get_directory_property(name BUILDSYSTEM_TARGETS)
    if(NOT TAVRINOX_SANITIZERS)
        target_compile_options(${name} PRIVATE -O3)
    endif()
endfunction()
