#pragma once

#include <cstddef>
#include <cstdint>

// What a listener needs that differs between operating systems. Internal to this module.
namespace tavrinox::web {

using NativeSocket = std::uintptr_t;

// Call before binding. The port can then be taken again right after a restart, but never shared.
void prepare_listening_socket(NativeSocket socket);

// How many descriptors the process may have open. Windows has no such limit for sockets; there it is a number
// that keeps idle connections within reason.
std::size_t descriptor_limit();

// A child process that inherited the socket would keep it open after we have closed it.
void hide_from_child_processes(NativeSocket socket);

// What the kernel did with part of a file that it was asked to send.
struct FilePart {
    std::size_t sent = 0;
    // The socket, which does not block, has no room now.
    bool must_wait = false;
    // The system's error number, or 0.
    int error = 0;
};

// Whether send_file_part() works on this system.
bool sends_files_directly();

// Has the kernel send up to `size` bytes of the file `file` from `offset` on, without copying them through this
// process. Sends nothing at the file's end.
FilePart send_file_part(NativeSocket socket, std::intptr_t file, std::uint64_t offset, std::size_t size);

} // namespace tavrinox::web
