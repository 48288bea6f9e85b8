/*
 * Implements the socket helpers with POSIX calls and sendfile, and reports a failed send in its
 * result instead of throwing.
 */
#include "platform/web/sockets.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

namespace tavrinox::web {

std::size_t descriptor_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    // RLIM_INFINITY is a huge number, so the result is capped at 16,777,216.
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

bool sends_files_directly()
{
    return true;
}

FilePart send_file_part(NativeSocket socket, std::intptr_t file, std::uint64_t offset, std::size_t size)
{
    // sendfile advances this local copy and leaves the file's own position alone, so sends from
    // one descriptor do not disturb each other.
    auto position = static_cast<off_t>(offset);
    while (true) {
        const ssize_t sent = sendfile(static_cast<int>(socket), static_cast<int>(file), &position, size);
        if (sent >= 0)
            return {.sent = static_cast<std::size_t>(sent)};
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return {.must_wait = true};
        // A call that a signal interrupted has sent nothing, so the loop repeats it with the same
        // position.
        if (errno != EINTR)
            return {.error = errno};
    }
}

} // namespace tavrinox::web
