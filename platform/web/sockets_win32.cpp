#include "platform/web/sockets.h"

#include <winsock2.h>

namespace tavrinox::web {

void prepare_listening_socket(NativeSocket socket)
{
    // SO_REUSEADDR would let a second program bind the same port here.
    const BOOL enabled = TRUE;
    setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&enabled), sizeof enabled);
}

std::size_t descriptor_limit()
{
    return 65536;
}

void hide_from_child_processes(NativeSocket socket)
{
    SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

} // namespace tavrinox::web
