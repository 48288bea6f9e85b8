/*
 * Gives the build tools a common frame: run_tool starts the process, passes the arguments on and
 * maps the outcome to an exit code. Progress goes to stdout through say, errors to stderr through
 * complain. The other functions throw and leave the reporting to whoever catches.
 */
#include "tools/build/tool.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include <fmt/format.h>

#include "platform/errors.h"
#include "platform/os/environment.h"
#include "platform/os/files.h"
#include "platform/os/process.h"
#include "platform/text/strings.h"

namespace tavrinox::build {
namespace {

namespace fs = std::filesystem;

// The length of the control or formatting character that `text` begins with, else 0.
std::size_t invisible_prefix(std::string_view text)
{
    using Range = std::pair<std::string_view, std::string_view>;
    // UTF-8 sorts bytewise in the order of the code points, and both ends of a range have the same
    // length, so comparing that many bytes is enough. NUL needs its explicit length, or the view
    // would be empty.
    static constexpr std::array ranges{
        Range{{"\0", 1}, "\x1f"},  Range{"\x7f", "\x7f"},     Range{"\u0080", "\u00a0"}, Range{"\u00ad", "\u00ad"},
        Range{"\u2000", "\u200f"}, Range{"\u2028", "\u202f"}, Range{"\u205f", "\u206f"}, Range{"\ufeff", "\ufeff"},
    };
    for (const auto& [first, last] : ranges) {
        const std::string_view start = text.substr(0, first.size());
        if (first <= start && start <= last)
            return first.size();
    }
    return 0;
}

// Errors are caught at the entry they concern, so its siblings are still copied.
void copy_entry(const fs::path& source, const fs::path& target, Words& failures)
{
    try {
        if (fs::is_directory(source)) {
            fs::create_directories(target);
            Words names;
            for (const fs::directory_entry& entry : fs::directory_iterator(source))
                names.push_back(entry.path().filename().string());
            // Sorted so that the order of copying and of the reported failures does not depend on
            // the file system.
            std::ranges::sort(names);
            for (const std::string& name : names)
                copy_entry(source / name, target / name, failures);
            // Permissions and time follow the content: a read-only folder would refuse its files,
            // and adding files would change the folder's time.
            fs::permissions(target, fs::status(source).permissions());
        } else {
            fs::copy_file(source, target, fs::copy_options::overwrite_existing);
        }
        fs::last_write_time(target, fs::last_write_time(source));
    } catch (const fs::filesystem_error& error) {
        failures.emplace_back(error.what());
    }
}

} // namespace

int run_tool(int argc, char** argv, const std::function<void(const Words&)>& tool)
{
    try {
        const Words command_line = os::start_process(argc, argv);
        tool(Words(command_line.begin() + 1, command_line.end()));
        return 0;
    } catch (const ExitRequest& request) {
        // Caught ahead of its base class std::exception, which would turn a 2 into a 1 and print a
        // second message.
        return request.code;
    } catch (const std::exception& error) {
        complain(error.what());
        return 1;
    }
}

void say(std::string_view line)
{
    fmt::print("{}\n", line);
    // Without the flush, buffered lines could appear after the output of a command started later.
    std::fflush(stdout);
}

void complain(std::string_view line)
{
    fmt::print(stderr, "{}\n", line);
}

void run_checked(const Words& command, const fs::path& working_directory)
{
    if (const int status = os::run_on_console(command, working_directory); status != 0)
        throw CommandFailed(fmt::format("'{}' endete mit Status {}", fmt::join(command, " "), status), status);
}

std::string read_text(const fs::path& file)
{
    const std::string bytes = os::read_file(file);
    if (!text::is_valid_utf8(bytes))
        throw ValueError("Kein gültiges UTF-8: " + file.string());
    // CRLF goes first: the other way round, "a\r\nb" would become "a\n\nb".
    return text::replace_all(text::replace_all(bytes, "\r\n", "\n"), "\r", "\n");
}

std::string string_literal(std::string_view text)
{
    std::string literal = "\"";
    while (!text.empty()) {
        const char first = text.front();
        const std::size_t invisible = invisible_prefix(text);
        if (first == '\n') {
            literal += "\\n";
        } else if (invisible > 0) {
            // Three octal digits are the most an escape can take, so a digit that follows stays
            // separate: byte 27 and then "1" become \0331.
            for (const char byte : text.substr(0, invisible))
                literal += fmt::format("\\{:03o}", static_cast<unsigned char>(byte));
        } else {
            // Two question marks in a row could begin a trigraph, which the compiler warns of.
            if (first == '"' || first == '\\' || (first == '?' && literal.back() == '?'))
                literal += '\\';
            literal += first;
        }
        // A visible multi-byte character passes through byte by byte, since its later bytes begin
        // no range.
        text.remove_prefix(std::max<std::size_t>(invisible, 1));
    }
    return literal + '"';
}

void copy_tree(const fs::path& source, const fs::path& target)
{
    Words failures;
    copy_entry(source, target, failures);
    if (!failures.empty())
        throw RuntimeError(fmt::format("{}", fmt::join(failures, "; ")));
}

} // namespace tavrinox::build
