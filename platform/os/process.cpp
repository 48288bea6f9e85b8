/*
 * Runs children on top of NativeProcess, which does the system's part. run_process() feeds a child
 * and collects both outputs on threads of their own, while run_on_console() lends it our streams.
 * A ChildProcess keeps one thread for the whole life of its child: that thread starts it, waits
 * for it and delivers the exit code through a shared future.
 */
#include "platform/os/process.h"

#include <array>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/errors.h"
#include "platform/os/native_process.h"

namespace tavrinox::os {
namespace {

using Pipe = NativeProcess::Pipe;
using Streams = NativeProcess::Streams;

bool read_more(NativeProcess& process, Pipe pipe, std::string& into)
{
    std::array<char, 65536> buffer;
    const std::size_t count = process.read(pipe, buffer);
    into.append(buffer.data(), count);
    return count > 0;
}

std::string read_all(NativeProcess& process, Pipe pipe)
{
    std::string bytes;
    while (read_more(process, pipe, bytes)) { }
    return bytes;
}

// `pending` carries what arrived after the last line over to the next call. With "ab" pending and
// "c\r\nd" arriving, the LF is at 4, the line is cut to "abc" and "d" stays. At the end of the
// stream an unfinished line is returned as it is.
std::optional<std::string> read_line(NativeProcess& process, Pipe pipe, std::string& pending)
{
    std::size_t end = pending.find('\n');
    while (end == std::string::npos) {
        // Only the new bytes need a search, as the earlier ones hold no LF.
        const std::size_t searched = pending.size();
        if (!read_more(process, pipe, pending))
            return pending.empty() ? std::nullopt : std::optional(std::exchange(pending, {}));
        end = pending.find('\n', searched);
    }
    std::string line = std::exchange(pending, pending.substr(end + 1));
    line.resize(end > 0 && line[end - 1] == '\r' ? end - 1 : end);
    return line;
}

} // namespace

ProcessResult run_process(const Command& command, const std::filesystem::path& working_directory,
                          std::string_view input)
{
    const auto process = NativeProcess::start(command, working_directory, Streams::piped);
    // Both readers run before the input is written: a child that fills its output pipe would
    // otherwise stop reading, and both sides would wait for each other.
    auto output = std::async(std::launch::async, read_all, std::ref(*process), Pipe::output);
    auto errors = std::async(std::launch::async, read_all, std::ref(*process), Pipe::errors);
    process->write(input); // a program is free to end without reading it
    process->close_input();
    const int exit_code = process->wait();
    return {exit_code, output.get(), errors.get()};
}

int run_on_console(const Command& command, const std::filesystem::path& working_directory)
{
    // Text that we have buffered has to appear before the child's own.
    std::fflush(nullptr);
    return NativeProcess::start(command, working_directory, Streams::shared)->wait();
}

struct ChildProcess::State {
    std::unique_ptr<NativeProcess> process;
    std::mutex write_mutex;
    std::string pending_output;
    std::string pending_errors;
    std::shared_future<int> exit_code;
};

ChildProcess::ChildProcess(const Command& command, const std::filesystem::path& working_directory)
    : state_(std::make_unique<State>())
{
    // The child's life is tied to the thread that starts it, and the caller's thread may be short-lived.
    std::promise<void> started;
    auto start_result = started.get_future();
    // The references to the arguments hold because the constructor does not return before the
    // start has succeeded or failed. After that the thread uses only `state`.
    state_->exit_code = std::async(std::launch::async, [&, &state = *state_, started = std::move(started)]() mutable {
        try {
            state.process = NativeProcess::start(command, working_directory, Streams::piped);
        } catch (...) {
            // The constructor rethrows this, so no caller sees the -1.
            started.set_exception(std::current_exception());
            return -1;
        }
        started.set_value();
        return state.process->wait();
    });
    start_result.get();
}

ChildProcess::~ChildProcess()
{
    // Without the kill, the wait would last as long as the child cares to run. The waiting thread
    // uses `process`, so it has to finish before State goes.
    kill();
    state_->exit_code.wait();
}

void ChildProcess::write(std::string_view bytes)
{
    // One write may take several sends, which must not mix with those of another thread.
    const std::lock_guard lock(state_->write_mutex);
    if (!state_->process->write(bytes))
        throw RuntimeError("Broken pipe");
}

std::optional<std::string> ChildProcess::read_output_line()
{
    return read_line(*state_->process, Pipe::output, state_->pending_output);
}

std::optional<std::string> ChildProcess::read_output()
{
    // What read_output_line() read beyond its last line comes first, without blocking.
    if (!state_->pending_output.empty())
        return std::exchange(state_->pending_output, {});
    std::string bytes;
    if (!read_more(*state_->process, Pipe::output, bytes))
        return std::nullopt;
    return bytes;
}

std::optional<std::string> ChildProcess::read_error_line()
{
    return read_line(*state_->process, Pipe::errors, state_->pending_errors);
}

bool ChildProcess::is_running() const
{
    return !wait(std::chrono::milliseconds(0));
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) const
{
    const std::shared_future<int> exit_code = state_->exit_code; // each thread waits on its own copy
    if (exit_code.wait_for(timeout) != std::future_status::ready)
        return std::nullopt;
    return exit_code.get();
}

void ChildProcess::terminate()
{
    state_->process->terminate();
}

void ChildProcess::kill()
{
    state_->process->kill();
}

} // namespace tavrinox::os
