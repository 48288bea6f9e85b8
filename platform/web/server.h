#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/web/listen_options.h"

namespace tavrinox::web {

class Request;
class Router;

struct ServerOptions {
    ListenOptions listen{};
    // How many handlers run at once. A connection that is idle, or slow to send or receive, holds none. Streamed
    // answers, whose readers hold a handler, take at most half of them, and those of one login (or of one address,
    // for a stranger) a quarter; together with the other slow work (SlowHandlers) they leave a quarter free.
    int threads = 20;
    // Gives the target as a request's line on standard error may show it, that is with its secrets masked.
    // Without it no lines are written.
    std::function<std::string(const Request&)> loggable_target{};
    // The time for the handshake, for a whole request head (and so between requests) and for each piece of a body.
    // An answer is cut off when its reader takes no byte of it for 15 seconds, or for this time if it is shorter.
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
    // No request body may be larger; a route takes only as much as the router admits (Router::admit_body).
    std::uint64_t max_body_size = std::uint64_t{2} << 30;
    // The request bodies that all connections may hold at once, in memory or in temporary files. A body that
    // would not fit is answered 503 before it is read, or as soon as a chunked one outgrows the rest.
    std::uint64_t max_held_body_bytes = std::uint64_t{4} << 30;
};

// An HTTP/1.1 server, with or without TLS.
class Server {
public:
    // Opens the listener. Throws AddressInUseError, ListenError, or ValueError for a bad port or thread count.
    // `router` must outlive the server.
    Server(const Router& router, ServerOptions options);
    // Waits for handlers that outlasted `serve`.
    ~Server();

    int port() const;

    // Serves until `stop`, then gives running requests one second before it cuts them off. Call it once.
    void serve();
    // Returns at once. Safe from any thread, at any time and repeatedly; before `serve`, it makes that return.
    void stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tavrinox::web
