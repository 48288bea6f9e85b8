// What the build tools share.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace tavrinox::build {

using Words = std::vector<std::string>;

// Ends the tool with an exit code, after the reason has been reported.
struct ExitRequest : std::exception {
    explicit ExitRequest(int exit_code)
        : code(exit_code)
    {
    }
    int code;
};

// Calls `tool` with the words after the program's name, reports its error and returns the exit code.
int run_tool(int argc, char** argv, const std::function<void(const Words&)>& tool);

void say(std::string_view line);
void complain(std::string_view line);

// A command that ran and ended with an exit status other than 0; the text names both.
class CommandFailed : public RuntimeError {
public:
    CommandFailed(const std::string& message, int exit_status)
        : RuntimeError(message)
        , status(exit_status)
    {
    }
    int status;
};

// Runs a command on the console. Throws CommandFailed if it ends with another status than 0, and what the
// operating system reports if it cannot be started.
void run_checked(const Words& command, const std::filesystem::path& working_directory);

// Reads a UTF-8 file with all line ends turned into LF. Throws ValueError if it is not UTF-8.
std::string read_text(const std::filesystem::path& file);

// A C++ literal, on one line, whose value is the UTF-8 `text`.
std::string string_literal(std::string_view text);

// Copies a file or a tree, following links, with modification times and permissions. Goes on after a
// failure, and throws RuntimeError with all failures at the end.
void copy_tree(const std::filesystem::path& source, const std::filesystem::path& target);

} // namespace tavrinox::build
