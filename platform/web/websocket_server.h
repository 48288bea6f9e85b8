#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/web/listen_options.h"
#include "platform/web/request.h"

namespace tavrinox::web {

enum class MessageKind { text, binary };

// What becomes of a client's upgrade.
enum class Admission {
    take,
    // 403: this client may not connect.
    refuse,
    // 503: nothing serves any client now.
    unavailable,
};

// The conversation with one client; it is destroyed when the connection ends. It is made and called on
// worker threads, one call at a time, and may block. An exception is logged and closes the connection with 1011.
class WebSocketHandler {
public:
    virtual ~WebSocketHandler() = default;

    // Returns the text message to send back, if any. The next message is read once that has been sent.
    virtual std::optional<std::string> on_message(MessageKind kind, std::string_view message) = 0;
};

struct WebSocketOptions {
    ListenOptions listen{};
    // A larger message closes its connection with 1009.
    std::size_t max_message_size = std::size_t{1} << 20;
    // A connection whose client has sent no binary message for this long is closed, whatever else it sends: pings
    // and their answers, or text.
    std::chrono::milliseconds quiet_timeout = std::chrono::seconds(60);
    // Beyond these, a new connection is closed at once, before its handshake.
    std::size_t most_connections = SIZE_MAX;
    std::size_t most_connections_per_address = SIZE_MAX;
    // Asked on a worker with the upgrade request, its cookies and Origin included, before it is taken. A refusal is
    // answered and closes the connection. Without it every upgrade is taken.
    std::function<Admission(const Request&)> admit{};
    // Called for each client after its handshake, possibly for several at once.
    std::function<std::unique_ptr<WebSocketHandler>()> make_handler{};
};

// A WebSocket server that runs in the background. Thread-safe.
class WebSocketServer {
public:
    explicit WebSocketServer(WebSocketOptions options);
    // Stops, and waits for handlers that outlasted `stop`.
    ~WebSocketServer();

    // Returns once it listens. Throws AddressInUseError, ListenError, or ValueError for a bad port.
    // Does nothing when it has been started before.
    void start();
    // Frees the port, closes the connections with 1001 and waits at most five seconds for them. Always safe.
    void stop();

    // The port it listens on after `start`.
    int port() const;

private:
    struct State;

    std::unique_ptr<State> state_;
};

} // namespace tavrinox::web
