// Child processes. No shell is involved: the first word of a command is the program, looked up on the
// search path unless it has a folder in it, and every other word reaches it as one argument.
//
// Starting throws NotFoundError if the program or the working directory does not exist, and another
// error if the program cannot be run. A process ended by a signal has the exit code 128 + its number.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrinox::os {

using Command = std::vector<std::string>;

struct ProcessResult {
    int exit_code = 0;
    std::string output; // the bytes as they came: not necessarily UTF-8
    std::string errors;
};

// Runs a command with `input` as its standard input and waits for its end.
ProcessResult run_process(const Command& command, const std::filesystem::path& working_directory = {},
                          std::string_view input = {});

// Runs a command on this program's own standard streams, waits for its end and returns its exit code.
int run_on_console(const Command& command, const std::filesystem::path& working_directory = {});

// While one lives, no child begins to start, and each that had begun runs its own program or has failed to. Until
// then a child holds a copy of every file that this process has open, with the locks on them: a file that is locked
// while it is open, and is closed and opened again, collides with such a copy unless it opens under this guard.
// Guards go side by side; each waits for the children that are starting.
class NoChildStarting {
public:
    NoChildStarting();
    NoChildStarting(const NoChildStarting&) = delete;
    NoChildStarting& operator=(const NoChildStarting&) = delete;
    ~NoChildStarting();
};

// A long-running child that is spoken to through pipes. It is killed, with the processes it started,
// when this object is destroyed, and does not outlive the program even if that crashes.
//
// Thread-safe, with at most one reader for each output. Both outputs must be read, or the child
// stalls once a pipe is full. To stop: kill(), join the readers, destroy.
class ChildProcess {
public:
    explicit ChildProcess(const Command& command, const std::filesystem::path& working_directory = {});
    ~ChildProcess();

    // Writes to the child's standard input. Throws RuntimeError if the child no longer reads it.
    void write(std::string_view bytes);

    // Block until a line has arrived and return its bytes without the LF or CR LF; nothing once the
    // child has ended and all is read.
    std::optional<std::string> read_output_line();
    std::optional<std::string> read_error_line();
    // Blocks until output has arrived and returns all of it as it came, line ends included; nothing once the
    // child has ended and all is read. For a reader that must know which lines arrived together.
    std::optional<std::string> read_output();

    bool is_running() const;

    // The exit code, or nothing if the child still runs after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout) const;

    // Neither waits nor fails. terminate() lets the child clean up where the system can (not on Windows).
    void terminate();
    void kill();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tavrinox::os
