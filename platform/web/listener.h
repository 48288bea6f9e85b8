#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "platform/web/listen_options.h"

// What the HTTP and the WebSocket server share. Internal to this module: only their sources include it.
namespace tavrinox::web {

namespace asio = boost::asio;

using ErrorCode = boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;

// An accepted socket, with or without TLS. Used on its strand only, where its operations also complete.
// Copies share the socket; keep the copy that began an operation until that has completed.
class Transport {
public:
    using Completion = std::function<void(ErrorCode, std::size_t)>;
    struct State;

    explicit Transport(std::shared_ptr<State> state);

    const Strand& strand() const;
    bool is_secure() const;
    const std::string& remote_address() const;

    // With TLS, waits for the first bytes and only then sets up the session, so that a silent connection holds no
    // TLS state.
    void handshake(Completion done);
    // Waits until the peer sends, holding no buffer: the bytes go to the next read_some. Call it only between
    // requests, with no operation pending and all input used. With TLS, the stream's buffers are let go meanwhile
    // and only the session is kept.
    void await_input(Completion done);
    void read_some(asio::mutable_buffer buffer, Completion done);
    // Writes the whole buffer.
    void write(asio::const_buffer buffer, Completion done);
    // Writes a part of the buffer, at least one byte, as soon as the peer takes it.
    void write_some(asio::const_buffer buffer, Completion done);
    // Whether send_file() can be used: where the system allows it and the bytes go out as they are, without TLS.
    bool sends_files() const;
    // Has the kernel send at most `size` bytes of the file from `offset` on, straight from its cache: what the
    // peer takes before it would have to be waited for, and at least one byte. A file that ends sooner fails with
    // end of file.
    void send_file(std::intptr_t file, std::uint64_t offset, std::uint64_t size, Completion done);
    // Ends our side, then discards input until the peer ends its own. Closing with unread input would
    // reset the connection, and the peer could lose our last words.
    void shut_down(Completion done);
    // Makes every pending and later operation fail.
    void close();

private:
    void discard_input(Completion done);
    // Gives the TLS session a stream again, which first reads what await_input has received.
    void resume_tls();
    void send_file_from(std::intptr_t file, std::uint64_t offset, std::uint64_t size, std::size_t sent,
                        Completion done);

    std::shared_ptr<State> state_;
};

class Listener;

// How many connections a listener takes, in all and from one client address. Beyond either, or once the connections
// of every listener of the process fill what the descriptors allow, a bounded listener closes a new connection at
// once. An unbounded one takes every connection and closes idle ones instead.
struct ConnectionLimits {
    std::size_t most = SIZE_MAX;
    std::size_t most_per_address = SIZE_MAX;

    bool is_bounded() const { return most != SIZE_MAX || most_per_address != SIZE_MAX; }
};

// Lives as long as one of its operations is pending. Its members are called on its strand.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    using Clock = std::chrono::steady_clock;

    Connection(Listener& listener, Transport transport);
    virtual ~Connection();

    virtual void start() = 0;
    // The server is stopping: finish what is under way and close.
    virtual void wind_down() = 0;

protected:
    // How long a peer may take to acknowledge the end of the connection.
    static constexpr std::chrono::seconds closing_timeout{2};

    Transport& transport() { return transport_; }
    // Has the transport closed soon after `timeout`, unless this is called again.
    void expire_after(Clock::duration timeout) { deadline_ = Clock::now() + timeout; }
    void expire_never() { deadline_ = Clock::time_point::max(); }
    // The connection waits for a request and may be closed, should descriptors run short. Connections that have
    // not yet begun a request are closed first, then those that have waited longest.
    void mark_idle() { idle_since_ = Clock::now(); }
    // Bytes of a request have come: the connection is kept until it is idle again.
    void mark_busy()
    {
        has_requested_ = true;
        idle_since_ = Clock::time_point::max();
    }
    // Runs `work` on a worker, then `done` on the strand. Neither may throw.
    void run_blocking(std::function<void()> work, std::function<void()> done);
    // From a worker that `run_blocking` runs: starts `operation` on the strand and waits until it completes. Gives
    // operation_aborted, without waiting any longer, once the listener has stopped.
    ErrorCode run_on_strand(std::function<void(Transport::Completion)> operation);

    // From a worker, before a change that must not be made unless its answer reaches the client: whether the
    // listener will let this connection write the answer, should it stop meanwhile. False once a stop has passed its
    // grace; then the change must not be made. Until answer_delivered(), the stop waits for the answer.
    bool promise_answer();
    // The promised answer has been written, or can no longer be. On the strand.
    void answer_delivered();

private:
    friend class Listener;

    bool has_expired() const { return deadline_.load() <= Clock::now(); }
    bool is_idle() const { return idle_since_.load() != Clock::time_point::max(); }

    Listener& listener_;
    Transport transport_;
    std::atomic<Clock::time_point> deadline_ = Clock::time_point::max();
    std::atomic<Clock::time_point> idle_since_ = Clock::time_point::max();
    std::atomic<bool> has_requested_ = false;
    // Chosen to be closed for want of descriptors; guarded by the listener's mutex.
    bool is_shed_ = false;
    // An answer has been promised and not yet delivered; changed under the listener's mutex.
    std::atomic<bool> has_promised_answer_ = false;
};

// A listening socket with its connections, the threads that move their bytes and the workers that may block.
class Listener {
public:
    using ConnectionFactory = std::function<std::shared_ptr<Connection>(Listener&, Transport)>;

    // Binds and listens. Throws AddressInUseError, ListenError or ValueError.
    Listener(const ListenOptions& options, int workers, ConnectionFactory make_connection,
             ConnectionLimits limits = {});
    // Waits for work that is running; work that has not begun is dropped.
    ~Listener();

    int port() const { return port_; }

    // Begins to accept, in the background.
    void start(unsigned io_threads);
    // After `start`: frees the port, winds the connections down and closes those that outlast `grace`, but for those
    // whose answers were promised: they are waited for up to `promised_grace` more.
    void stop(Connection::Clock::duration grace, Connection::Clock::duration promised_grace = {});

private:
    friend class Connection;
    struct Engine;

    void accept();
    // Whether a connection from `address` would pass the limits; if so it is counted. Takes the mutex.
    bool count_in(const std::string& address);
    // Closes up to `count` idle connections, in the order that mark_idle() describes.
    void shed_idle_connections(std::size_t count);
    void close_expired_connections();
    std::vector<std::shared_ptr<Connection>> connections();

    ConnectionFactory make_connection_;
    const ConnectionLimits limits_;
    int port_ = 0;
    // Beyond this many connections of all listeners together, idle ones are closed, so that files, databases and
    // peers find descriptors.
    std::size_t most_connections_ = 0;
    // How many of `connections_` come from each address, counted for a bounded listener only.
    std::unordered_map<std::string, std::size_t> per_address_;
    // When a connection was last refused for the limits. Used on the acceptor's strand.
    Connection::Clock::time_point last_refusal_report_{};
    // Those of `connections_` that are being closed for want of descriptors.
    std::size_t shed_connections_ = 0;
    // Used on the acceptor's strand.
    Connection::Clock::time_point last_shedding_report_{};
    std::mutex mutex_;
    std::condition_variable connection_ended_;
    std::unordered_map<const Connection*, std::weak_ptr<Connection>> connections_;
    // Set when a stop has passed its grace: no answer is promised any more.
    bool answers_closed_ = false;
    // The connections whose promised answers have not been delivered yet.
    int promised_answers_ = 0;
    // Last, because its end destroys the remaining connections, which sign off above.
    std::unique_ptr<Engine> engine_;
};

} // namespace tavrinox::web
