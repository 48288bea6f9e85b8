# Cross-compiles for 64-bit Windows with MinGW-w64 and its POSIX thread model, which std::thread needs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Libraries built for Windows live in the MinGW root and, once built, in TAVRINOX_WINDOWS_PREFIX.
set(TAVRINOX_MINGW_ROOT /usr/x86_64-w64-mingw32)
set(TAVRINOX_WINDOWS_PREFIX "$ENV{TAVRINOX_WINDOWS_PREFIX}" CACHE PATH "The folder of the libraries built for Windows")
set(CMAKE_FIND_ROOT_PATH ${TAVRINOX_MINGW_ROOT} ${TAVRINOX_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Paths, arguments and the environment are UTF-16 on Windows; the program converts at its edges.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
# The large modules exceed the 32,768 sections of a plain COFF object.
add_compile_options(-Wa,-mbig-obj)
# A copy of the folder runs on a machine without MinGW's run-time libraries.
add_link_options(-static -static-libgcc -static-libstdc++)
