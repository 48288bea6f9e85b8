#include "platform/web/sockets.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

namespace tavrinox::web {

namespace {

// With the usual limit of 1,024 descriptors, idle connections would leave none for opening files.
void raise_descriptor_limit()
{
    constexpr rlim_t wanted = 16384;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted)
        return;
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace

void prepare_listening_socket(NativeSocket socket)
{
    const int enabled = 1;
    setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &enabled, sizeof enabled);
    raise_descriptor_limit();
}

void hide_from_child_processes(NativeSocket socket)
{
    fcntl(static_cast<int>(socket), F_SETFD, FD_CLOEXEC);
}

} // namespace tavrinox::web
