/*
 * Serves WebSocket clients, each of which has its messages handled one at a time. A connection
 * passes the transport handshake, the upgrade request and an optional admission check, and then
 * loops through read, handler and write, where the end of one step starts the next. Admission and
 * handlers may block, so they run on workers and leave their results in member fields for the step
 * that follows. The server object owns the listener, which makes one connection object for each
 * transport it hands over.
 */
#include "platform/web/websocket_server.h"

#include <boost/asio/async_result.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "platform/logging/logging.h"
#include "platform/web/listener.h"

namespace tavrinox::web {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

constexpr int handler_threads = 16;
constexpr std::chrono::seconds handshake_timeout{10};
constexpr std::chrono::seconds idle_timeout{60};
constexpr std::chrono::seconds stop_grace{5};

// A Transport in the shape of the stream that Beast builds on.
class TransportStream {
public:
    using executor_type = Strand;

    explicit TransportStream(Transport transport)
        : shared_(std::make_shared<Shared>(Shared{std::move(transport), {}}))
    {
    }

    executor_type get_executor() const { return shared_->transport.strand(); }

    template <typename Buffers, typename Handler>
    void async_read_some(const Buffers& buffers, Handler handler)
    {
        // A read may return less than was asked for, so filling the first buffer is enough; Beast
        // calls again for the rest.
        shared_->transport.read_some(beast::buffers_front(buffers), complete_with(std::move(handler)));
    }

    template <typename Buffers, typename Handler>
    void async_write_some(const Buffers& buffers, Handler handler)
    {
        // Beast may pass several buffers, such as a frame's header and its payload, while the
        // transport gets one, so they are joined. The copy must outlive this call, and one string
        // is enough because Beast has one write under way at a time.
        shared_->output = beast::buffers_to_string(buffers);
        shared_->transport.write(asio::buffer(shared_->output), complete_with(std::move(handler)));
    }

    // Beast finds these two by their names.
    friend void beast_close_socket(TransportStream& stream) { stream.shared_->transport.close(); }

    template <typename Handler>
    friend void async_teardown(beast::role_type, TransportStream& stream, Handler handler)
    {
        // Beast's teardown handler takes only the error, so this wrapper drops the size.
        stream.shared_->transport.shut_down(stream.complete_with(
            [handler = std::move(handler)](ErrorCode error, std::size_t) mutable { handler(error); }));
    }

private:
    // Held by every operation, because a ping that Beast sends on its own can outlive the stream.
    struct Shared {
        Transport transport;
        std::string output;
    };

    // Beast's handlers can only be moved, while a Completion must be copyable.
    template <typename Handler>
    Transport::Completion complete_with(Handler handler)
    {
        return [shared = shared_, handler = std::make_shared<Handler>(std::move(handler))](
                   ErrorCode error, std::size_t size) { (*handler)(error, size); };
    }

    std::shared_ptr<Shared> shared_;
};

// Reads a message, has a worker handle it, writes the reply, and starts over.
class WebSocketConnection final : public Connection {
public:
    WebSocketConnection(Listener& listener, Transport accepted, const WebSocketOptions& options)
        : Connection(listener, std::move(accepted))
        , options_(options)
        , stream_(transport())
    {
        // A longer message makes the read fail, and read_message then closes the transport.
        stream_.read_message_max(options.max_message_size);
        // Beast pings a silent peer after half the idle timeout, here 30 seconds, and gives up
        // after 60. Its handshake timeout covers its own accept, but not the transport handshake
        // or the reading of the upgrade request; those rely on expire_after.
        stream_.set_option(websocket::stream_base::timeout{
            .handshake_timeout = handshake_timeout, .idle_timeout = idle_timeout, .keep_alive_pings = true});
    }

    void start() override
    {
        // One deadline covers both the transport handshake and the upgrade request: a client that
        // spends 7 of the 10 seconds on the first has 3 left for the second.
        expire_after(handshake_timeout);
        transport().handshake([this, self = shared_from_this()](ErrorCode error, std::size_t) {
            if (!error)
                accept();
        });
    }

    void wind_down() override
    {
        // A close frame can be sent only once the upgrade was taken. Before that there is no
        // WebSocket yet, so the transport is closed directly.
        if (accepted_)
            close(websocket::close_code::going_away);
        else
            transport().close();
    }

private:
    void accept()
    {
        // Reading the request here, below the WebSocket layer, keeps it in upgrade_ so that admit
        // can judge it before Beast answers.
        http::async_read(stream_.next_layer(), upgrade_buffer_, upgrade_,
                         [this, self = shared_from_this()](ErrorCode error, std::size_t) {
                             if (error) {
                                 transport().close();
                                 return;
                             }
                             judge_upgrade();
                         });
    }

    void judge_upgrade()
    {
        if (!options_.admit) {
            take_upgrade();
            return;
        }
        // The time that admit takes is not charged to the client: the deadline is off while the
        // worker runs, and a full one starts afterwards.
        expire_never();
        run_blocking(
            [this] {
                try {
                    admission_ = options_.admit(upgrade_request());
                } catch (const std::exception& error) {
                    logging::error("WebSocket connection from {} failed: {}", transport().remote_address(),
                                   error.what());
                    // A check that throws is answered with 503, not 403, since it has decided
                    // nothing about the client.
                    admission_ = Admission::unavailable;
                }
            },
            [this] {
                expire_after(handshake_timeout);
                if (admission_ == Admission::take)
                    take_upgrade();
                else
                    refuse_upgrade();
            });
    }

    Request upgrade_request()
    {
        // Runs on the worker. Nothing else changes upgrade_ until the verdict is in, so it is read
        // without a lock.
        Headers headers;
        for (const auto& field : upgrade_)
            headers.add(std::string(field.name_string()), std::string(field.value()));
        return {std::string(upgrade_.method_string()),
                upgrade_.target(),
                headers,
                {},
                Peer{transport().remote_address(), transport().is_secure()}};
    }

    void take_upgrade()
    {
        stream_.async_accept(upgrade_, [this, self = shared_from_this()](ErrorCode error) {
            if (error)
                return;
            accepted_ = true;
            // Counting starts here, so a client that never sends a binary message also reaches the
            // quiet timeout.
            last_audio_ = Clock::now();
            expire_never();
            // This call sets no reply, so send_reply goes straight on to the first read.
            run_handler([this] { handler_ = options_.make_handler(); });
        });
    }

    void refuse_upgrade()
    {
        const bool refused = admission_ == Admission::refuse;
        // The response is a member because async_write refers to it until the write has ended.
        refusal_ = {refused ? http::status::forbidden : http::status::service_unavailable, upgrade_.version()};
        refusal_.set(http::field::connection, "close");
        refusal_.set(http::field::content_type, "text/plain; charset=utf-8");
        refusal_.body() = refused ? "Forbidden" : "Service Unavailable";
        refusal_.prepare_payload();
        http::async_write(stream_.next_layer(), refusal_, [this, self = shared_from_this()](ErrorCode, std::size_t) {
            // The transport is shut down whether or not the write succeeded, and the new deadline
            // bounds the wait for a peer that does not respond.
            expire_after(closing_timeout);
            transport().shut_down([self](ErrorCode, std::size_t) { });
        });
    }

    // The read gets what is left of the quiet period. If quiet_timeout is 30 seconds and the last
    // binary message came 12 seconds ago, that is 18; a text message leaves last_audio_ alone, so
    // the read after it gets even less.
    void read_message()
    {
        message_.clear();
        // Beast answers pings within the read, so only a binary message moves the deadline on.
        expire_after(options_.quiet_timeout - (Clock::now() - last_audio_));
        stream_.async_read(message_, [this, self = shared_from_this()](ErrorCode error, std::size_t) {
            // Once closing_ is set, close() has already set the deadline that ends the connection.
            // A failed read then needs no further step, and a late message is dropped.
            if (error && !closing_)
                transport().close();
            if (error || closing_)
                return;
            expire_never();
            if (!stream_.got_text())
                last_audio_ = Clock::now();
            run_handler([this, kind = stream_.got_text() ? MessageKind::text : MessageKind::binary] {
                // message_ is not touched again until the next read_message, which follows the
                // reply, so the worker can use its bytes without a lock.
                reply_ =
                    handler_->on_message(kind, {static_cast<const char*>(message_.data().data()), message_.size()});
            });
        });
    }

    void run_handler(std::function<void()> call)
    {
        // Without the reset, a call that gives no reply would send the previous one again.
        reply_.reset();
        run_blocking(
            [this, call = std::move(call)] {
                try {
                    call();
                } catch (const std::exception& error) {
                    logging::error("WebSocket connection from {} failed: {}", transport().remote_address(),
                                   error.what());
                    failed_ = true;
                }
            },
            [this] { send_reply(); });
    }

    void send_reply()
    {
        // close() sets closing_, so a failed handler also leaves through the next check.
        if (failed_)
            close(websocket::close_code::internal_error);
        // The server may have begun to wind down while the worker ran; the reply is then dropped.
        if (closing_)
            return;
        if (!reply_) {
            read_message();
            return;
        }
        expire_after(idle_timeout);
        // Replies go out as text frames, which is Beast's default. The next read waits for the
        // write to end, so a client that does not take its replies gets no further messages
        // handled.
        stream_.async_write(asio::buffer(*reply_), [this, self = shared_from_this()](ErrorCode error, std::size_t) {
            if (error || closing_)
                return;
            expire_never();
            read_message();
        });
    }

    void close(websocket::close_code code)
    {
        // Only the first call acts. A stop that follows a handler failure would otherwise start a
        // second async_close on the same stream.
        if (std::exchange(closing_, true))
            return;
        // Ends the connection if the peer never answers the close frame.
        expire_after(closing_timeout);
        if (stream_.is_open())
            stream_.async_close(code, [self = shared_from_this()](ErrorCode) { });
    }

    // Refers to the options in the server's State, which must outlive the connection.
    const WebSocketOptions& options_;
    // The false leaves out support for compressed messages (permessage-deflate).
    websocket::stream<TransportStream, false> stream_;
    // The upgrade request, which is judged before it is taken.
    beast::flat_buffer upgrade_buffer_{std::size_t{16} << 10};
    http::request<http::string_body> upgrade_;
    http::response<http::string_body> refusal_;
    Admission admission_ = Admission::unavailable;
    bool accepted_ = false;
    // When the client last sent a binary message, or was taken.
    Clock::time_point last_audio_{};
    bool closing_ = false;

    // The worker's while it runs the handler.
    std::unique_ptr<WebSocketHandler> handler_;
    beast::flat_buffer message_;
    std::optional<std::string> reply_;
    bool failed_ = false;
};

} // namespace

// The order of the members matters: the listener is destroyed before the options, to which its
// connections refer.
struct WebSocketServer::State {
    WebSocketOptions options;
    std::mutex mutex;
    std::optional<Listener> listener;
    bool running = false;
};

WebSocketServer::WebSocketServer(WebSocketOptions options)
    : state_(std::make_unique<State>())
{
    state_->options = std::move(options);
}

WebSocketServer::~WebSocketServer()
{
    stop();
}

// The listener stays in place after stop, so a server runs only once and a later start does
// nothing. If opening the listener throws, none is stored, and start can be tried again.
void WebSocketServer::start()
{
    const std::lock_guard lock(state_->mutex);
    if (state_->listener)
        return;
    const WebSocketOptions& options = state_->options;
    state_->listener.emplace(
        options.listen, handler_threads,
        [&options](Listener& listener, Transport transport) {
            return std::make_shared<WebSocketConnection>(listener, std::move(transport), options);
        },
        ConnectionLimits{.most = options.most_connections, .most_per_address = options.most_connections_per_address});
    state_->listener->start(1);
    state_->running = true;
}

void WebSocketServer::stop()
{
    const std::lock_guard lock(state_->mutex);
    // Clearing the flag first lets the listener be stopped once, however often this is called, and
    // skips it when start never succeeded. The destructor relies on that.
    if (std::exchange(state_->running, false))
        state_->listener->stop(stop_grace);
}

int WebSocketServer::port() const
{
    const std::lock_guard lock(state_->mutex);
    // Before start this is the configured port, afterwards the listener's own, even once stopped.
    return state_->listener ? state_->listener->port() : state_->options.listen.port;
}

} // namespace tavrinox::web
