# The resources of a Windows program. Its version resource and icon, from the options of the executable build:
# add_version_resource(<target>). Without TAVRINOX_FILE_VERSION there is none.
set(TAVRINOX_COMPANY_NAME "Orvanis" CACHE STRING "The company name in the version resource")
set(TAVRINOX_PRODUCT_NAME "Orvanis 4 Web" CACHE STRING "The product name in the version resource")
set(TAVRINOX_FILE_VERSION "" CACHE STRING "major.minor.patch.commits")
set(TAVRINOX_FILE_DESCRIPTION "" CACHE STRING "The file description in the version resource")
set(TAVRINOX_ICON "" CACHE STRING "The program's icon, relative to the source tree")

function(add_version_resource target)
    if(NOT WIN32 OR NOT TAVRINOX_FILE_VERSION)
        return()
    endif()
    string(REPLACE "." "," TAVRINOX_FILE_VERSION_COMMAS ${TAVRINOX_FILE_VERSION})
    set(TAVRINOX_ICON_LINE "")
    if(TAVRINOX_ICON AND EXISTS ${PROJECT_SOURCE_DIR}/${TAVRINOX_ICON})
        set(TAVRINOX_ICON_LINE "1 ICON \"${PROJECT_SOURCE_DIR}/${TAVRINOX_ICON}\"")
    endif()
    configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${PROJECT_BINARY_DIR}/${target}_version.rc @ONLY)
    target_sources(${target} PRIVATE ${PROJECT_BINARY_DIR}/${target}_version.rc)
endfunction()

# The message table of the program's event log entries, compiled from cmake/event_messages.mc:
# add_event_messages(<target>). Without it the Event Viewer shows no text for the entries.
function(add_event_messages target)
    if(NOT WIN32)
        return()
    endif()
    find_program(TAVRINOX_MESSAGE_COMPILER NAMES x86_64-w64-mingw32-windmc windmc REQUIRED)
    set(folder ${PROJECT_BINARY_DIR}/${target}_messages)
    set(source ${PROJECT_SOURCE_DIR}/cmake/event_messages.mc)
    add_custom_command(
        OUTPUT ${folder}/event_messages.rc ${folder}/MSG00409.bin
        COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
        COMMAND ${TAVRINOX_MESSAGE_COMPILER} -h ${folder} -r ${folder} ${source}
        DEPENDS ${source}
        VERBATIM)
    # The target may be defined in another folder, where this command alone would not be known.
    add_custom_target(${target}_messages DEPENDS ${folder}/event_messages.rc ${folder}/MSG00409.bin)
    add_dependencies(${target} ${target}_messages)
    target_sources(${target} PRIVATE ${folder}/event_messages.rc)
endfunction()
