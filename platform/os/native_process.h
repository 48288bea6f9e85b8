// What process.cpp needs of each operating system.
#pragma once

#include <span>

#include "platform/os/process.h"

namespace tavrinox::os {

class NativeProcess {
public:
    enum class Streams { shared, piped };
    enum class Pipe { output, errors };

    // A child with piped streams is killed when the thread that started it ends.
    static std::unique_ptr<NativeProcess> start(const Command& command, const std::filesystem::path& working_directory,
                                                Streams streams);
    virtual ~NativeProcess() = default;

    // False if the child has closed its input.
    virtual bool write(std::string_view bytes) = 0;
    virtual void close_input() = 0;

    // Blocks; returns 0 at the end of the stream.
    virtual std::size_t read(Pipe pipe, std::span<char> buffer) = 0;

    // Called once. Whatever a piped child leaves running is killed, so that its pipes close.
    virtual int wait() = 0;

    virtual void terminate() = 0;
    virtual void kill() = 0;
};

} // namespace tavrinox::os
