// The log of the process: standard error and, once opened, a rotating file. Thread-safe; logging never throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <type_traits>

#include <fmt/core.h>

namespace tavrinox::logging {

enum class Level { debug, info, warning, error, critical };

// In any letter case; an unknown name gives Level::info.
Level parse_level(std::string_view name);

void set_level(Level level);
bool is_enabled(Level level);

// Backups are named after the file, with ".1" for the newest. A limit or a count of 0 turns rotation off.
// Throws when the file cannot be opened.
void open_file(const std::filesystem::path& path, std::int64_t max_bytes, std::int64_t backup_count);

// Whether entries go to standard error as well as to the file, as they do unless this turns it off.
void show_entries_on_console(bool shown);

// Writes one bare line to standard error, whatever the level.
void write_to_console(std::string_view line);

namespace detail {

// A format string that remembers the source file it stands in.
template <typename... Args>
struct Format {
    template <typename Text>
    consteval Format(const Text& format, const char* source_file = __builtin_FILE())
        : text(format)
        , file(source_file)
    {
    }

    fmt::format_string<Args...> text;
    const char* file;
};

void write(Level level, std::string_view file, fmt::string_view format, fmt::format_args arguments) noexcept;

template <Level level>
struct Writer {
    template <typename... Args>
    void operator()(Format<std::type_identity_t<const Args&>...> format, const Args&... arguments) const
    {
        write(level, format.file, format.text, fmt::make_format_args(arguments...));
    }
};

} // namespace detail

// logging::info("Port {} ist frei", port);
inline constexpr detail::Writer<Level::debug> debug;
inline constexpr detail::Writer<Level::info> info;
inline constexpr detail::Writer<Level::warning> warning;
inline constexpr detail::Writer<Level::error> error;
inline constexpr detail::Writer<Level::critical> critical;

} // namespace tavrinox::logging
