#include "platform/os/stdout_redirect.h"

#include <iostream>
#include <streambuf>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/os/environment.h"
#include "platform/os/file.h"
#include "platform/text/dates.h"

namespace tavrinox::os {
namespace {

class ConsoleEcho final : public std::streambuf {
protected:
    int_type overflow(int_type character) override
    {
        if (traits_type::eq_int_type(character, traits_type::eof()))
            return traits_type::not_eof(character);
        line_ += traits_type::to_char_type(character);
        if (line_.back() == '\n')
            write_line();
        return character;
    }

    int sync() override
    {
        write_line();
        return 0;
    }

private:
    // Whole lines, and each at once: standard error writes into the same file unbuffered.
    void write_line()
    {
        if (line_.empty())
            return;
        // Unredirected, both streams are the console, which is to show each line once.
        if (standard_streams_are_redirected())
            std::cout << line_ << std::flush;
        write_to_original_stderr(std::exchange(line_, {}));
    }

    std::string line_;
};

} // namespace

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

std::ostream& output_echoed_to_console()
{
    static ConsoleEcho echo;
    static std::ostream stream(&echo);
    return stream;
}

} // namespace tavrinox::os
