/*
 * Sends the standard streams of the process to a log file and heads it with the time, or reports
 * on the console when that fails.
 */
#include "core/helper/process.h"

#include <fmt/format.h>

#include "platform/logging/logging.h"
#include "platform/os/environment.h"
#include "platform/os/file.h"
#include "platform/text/dates.h"

namespace tavrinox {

void redirect_stdout_to_file(const os::Path& filepath)
{
    try {
        os::create_folders(filepath.parent_path(), os::Access::OwnerOnly);
        os::redirect_standard_streams(filepath);
        const auto now = text::local_now();
        fmt::print("--- Service Log Redirection Initialized: {} ---\n",
                   text::format_datetime(now, now.microsecond == 0 ? "%Y-%m-%d %H:%M:%S" : "%Y-%m-%d %H:%M:%S.%f"));
        // Output to a file is usually buffered in blocks, so the heading could otherwise stay
        // unseen for long.
        std::fflush(stdout);
    } catch (const std::exception& error) {
        logging::write_to_console(
            fmt::format("FATAL: Could not redirect stdout/stderr to {}: {}", os::utf8_of(filepath), error.what()));
    }
}

} // namespace tavrinox
