#include "platform/os/stdout_redirect.h"

#include <fmt/format.h>

#include "platform/os/environment.h"
#include "platform/os/file.h"
#include "platform/text/dates.h"

namespace tavrinox::os {

void redirect_stdout_to_file(const Path& filepath)
{
    try {
        create_folders(filepath.parent_path(), Access::owner_only);
        redirect_standard_streams(filepath);
        const auto now = text::local_now();
        fmt::print("--- Service Log Redirection Initialized: {} ---\n",
                   text::format_datetime(now, now.microsecond == 0 ? "%Y-%m-%d %H:%M:%S" : "%Y-%m-%d %H:%M:%S.%f"));
        std::fflush(stdout);
    } catch (const std::exception& error) {
        fmt::print(stderr, "FATAL: Could not redirect stdout/stderr to {}: {}\n", utf8_of(filepath), error.what());
    }
}

} // namespace tavrinox::os
