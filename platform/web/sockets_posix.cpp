#include "platform/web/sockets.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

namespace tavrinox::web {

std::size_t descriptor_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    return static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, rlim_t{1} << 24));
}

void prepare_listening_socket(NativeSocket socket)
{
    const int enabled = 1;
    setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &enabled, sizeof enabled);
}

void hide_from_child_processes(NativeSocket socket)
{
    fcntl(static_cast<int>(socket), F_SETFD, FD_CLOEXEC);
}

} // namespace tavrinox::web
