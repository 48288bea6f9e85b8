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

} // namespace tavrinox::web
