/*
 * Turns log calls into lines and sends them to standard error and the log file. detail::write()
 * drops entries below the threshold, formats the rest and passes them on to both places. The
 * threshold and the console switch are atomics read without a lock, while the file is replaced,
 * written and rotated under file_mutex.
 */
#include "platform/logging/logging.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>

#include "platform/logging/rotating_file.h"
#include "platform/os/environment.h"
#include "platform/text/dates.h"
#include "platform/text/enum_words.h"
#include "platform/text/strings.h"
#include "platform/text/windows_path.h"

namespace tavrinox::logging {
namespace {

// The first name of a level is the one that a log line shows.
constexpr text::EnumWord<Level> level_names[] = {
    {Level::debug, "DEBUG"}, {Level::info, "INFO"},         {Level::warning, "WARNING"}, {Level::warning, "WARN"},
    {Level::error, "ERROR"}, {Level::critical, "CRITICAL"}, {Level::critical, "FATAL"},
};

std::atomic<Level> threshold = Level::info;
std::atomic<bool> entries_on_console = true;
std::mutex file_mutex;
std::optional<RotatingFile> log_file;

std::string format_entry(Level level, std::string_view file, std::string_view message)
{
    const auto now = text::local_now();
    const auto module = text::windows_path::without_extension(text::windows_path::file_name(file));
    // The padding keeps milliseconds at three digits: 45678 microseconds are shown as 045.
    return fmt::format("[{},{:03}] {} in {}: {}", text::format_datetime(now, "%Y-%m-%d %H:%M:%S"),
                       now.microsecond / 1000, text::word_of(level_names, level), module, message);
}

} // namespace

Level parse_level(std::string_view name)
{
    return text::value_of(level_names, name).value_or(Level::info);
}

void set_level(Level level)
{
    threshold = level;
}

bool is_enabled(Level level)
{
    // Relies on the enumerators of Level being declared from least to most severe.
    return level >= threshold.load();
}

void open_file(const std::filesystem::path& path, std::int64_t max_bytes, std::int64_t backup_count)
{
    const std::scoped_lock lock(file_mutex);
    // Drops a file opened earlier before opening the new one. If that throws, no log file remains
    // and entries go only to the console.
    log_file.emplace(path, max_bytes, backup_count);
}

void show_entries_on_console(bool shown)
{
    entries_on_console = shown;
}

void write_to_console(std::string_view line)
{
    os::write_to_stderr(fmt::format("{}\n", line));
}

void detail::write(Level level, std::string_view file, fmt::string_view format, fmt::format_args arguments) noexcept
{
    if (!is_enabled(level))
        return;
    // The function is noexcept, so an exception that got past this block would end the process.
    try {
        std::string entry = format_entry(level, file, fmt::vformat(format, arguments));
        if (entries_on_console)
            write_to_console(entry);
        // Taken only after formatting and console output, so that threads wait for each other just
        // for the file. The line end is added this late because write_to_console() brings its own.
        const std::scoped_lock lock(file_mutex);
        if (log_file)
            log_file->append(entry.append(os::line_end));
    } catch (const std::exception& failure) {
        // A full disk must not fail the work that wanted to log.
        std::fprintf(stderr, "Logging failed: %s\n", failure.what());
    }
}

} // namespace tavrinox::logging
