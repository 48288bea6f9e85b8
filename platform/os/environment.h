// What the process knows of itself and of its machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/file.h"

namespace tavrinox::os {

// For the few rules that differ between the systems in more than their implementation.
#ifdef _WIN32
inline constexpr bool is_windows = true;
#else
inline constexpr bool is_windows = false;
#endif

inline constexpr std::string_view line_end = is_windows ? "\r\n" : "\n";

// These two are thread-safe among themselves.
std::optional<std::string> get_environment(const std::string& name);
void set_environment(const std::string& name, const std::string& value);

// Sets the process up the way the rest of the program expects and returns the command line in UTF-8.
// The first call of every main function. On Windows the console shows UTF-8 until the process ends; then it gets
// back the code page it had.
std::vector<std::string> start_process(int argc, char** argv);

// Ends the process at once, without destructors or the functions registered with std::atexit, after flushing the
// C streams and giving the console back what `start_process` changed.
[[noreturn]] void end_process_at_once(int exit_code);

// The text that a console program started by run_process wrote, as UTF-8. On Windows such a program has a console
// of its own and writes in that console's code page, the OEM code page (850 on a German system); elsewhere the text
// is taken as UTF-8. Invalid bytes become U+FFFD.
std::string console_text_to_utf8(std::string_view bytes);

// Makes the character type of the C library UTF-8 for the libraries that convert text through it, whatever the
// locale of the environment: the process's own, and the one in its environment, which some drivers read again at
// every connection. A no-op where the environment names a UTF-8 locale already, and on Windows, where text
// crosses every interface as UTF-16. start_process calls it; later calls change nothing.
void use_utf8_character_type();

Path executable_path();

// Where programs keep their data when PROGRAMDATA is not set.
Path default_program_data();

std::string host_name();

// The bytes of memory that the machine has in all.
std::uint64_t physical_memory();

// The host name itself when the name service knows no name with a domain.
std::string fully_qualified_host_name();

// The addresses that `host` resolves to, as text; empty when the lookup fails.
std::vector<std::string> resolve_host(const std::string& host);

// The addresses of this machine's network interfaces, as text.
std::vector<std::string> interface_addresses();

// Whether the process has administrator rights.
bool is_elevated();

// From now on standard output and standard error are appended to `path`, line by line, with the system's line ends.
// The standard error of before stays open for `write_to_original_stderr`.
void redirect_standard_streams(const Path& path);

// Whether `redirect_standard_streams` has been called.
bool standard_streams_are_redirected();

// Writes `text` to the standard error that the process had before `redirect_standard_streams`, or to standard error
// when nothing was redirected: for what the one who started the program has to see. A failed write is ignored.
void write_to_original_stderr(std::string_view text);

// Writes `text` to standard error. A failed write is ignored.
//
// Both write text in UTF-8 as its bytes, except into a Windows console, which gets it as wide characters: only so
// does it show every character, whatever its code page.
void write_to_stderr(std::string_view text);

} // namespace tavrinox::os
