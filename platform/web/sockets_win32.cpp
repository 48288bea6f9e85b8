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

// TransmitFile would need overlapped sockets of its own; files go through the buffered path.
bool sends_files_directly()
{
    return false;
}

FilePart send_file_part(NativeSocket, std::intptr_t, std::uint64_t, std::size_t)
{
    return {.error = WSAEOPNOTSUPP};
}

} // namespace tavrinox::web
