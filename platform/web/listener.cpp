/*
 * Accepts connections, plain or TLS, and moves their bytes on I/O threads, while a pool runs the
 * work that blocks. Each connection has a strand for its socket and session; what the listener
 * counts across connections is guarded by `mutex_`. The I/O threads begin in `start`, `stop` ends
 * the connections in stages, and the destructor joins the threads. A connection between requests
 * waits in `await_input` without a TLS stream, and the next read, write or shutdown builds one
 * again through `resume_tls`. When connections near the descriptor limit, idle ones are closed.
 */
#include "platform/web/listener.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <future>
#include <optional>
#include <thread>
#include <tuple>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "platform/errors.h"
#include "platform/logging/logging.h"
#include "platform/os/files.h"
#include "platform/threads/thread_pool.h"
#include "platform/web/sockets.h"

namespace tavrinox::web {

namespace {

using namespace std::chrono_literals;
using Tcp = asio::ip::tcp;
using Socket = asio::basic_stream_socket<Tcp, Strand>;

// Makes the handshake fail for a client that shows no certificate issued by the given authority.
// The store is filled first, as the loop below takes the authority's name from it.
void require_client_certificates(asio::ssl::context& context, const std::string& authority_pem)
{
    context.add_certificate_authority(asio::buffer(authority_pem));
    context.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);

    // Naming the authority lets a browser offer just the certificates that fit.
    SSL_CTX* native = context.native_handle();
    const auto* trusted = X509_STORE_get0_objects(SSL_CTX_get_cert_store(native));
    for (int index = 0; index < sk_X509_OBJECT_num(trusted); ++index)
        SSL_CTX_add_client_CA(native, X509_OBJECT_get0_X509(sk_X509_OBJECT_value(trusted, index)));

    // Without this, OpenSSL fails every attempt of a verified client to resume its session.
    constexpr unsigned char session_context[] = "web";
    SSL_CTX_set_session_id_context(native, session_context, sizeof session_context);
}

constexpr const char* tls12_ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";

asio::ssl::context make_tls_context(const TlsOptions& options)
{
    try {
        asio::ssl::context context(asio::ssl::context::tls_server);
        SSL_CTX* native = context.native_handle();
        SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
        // TLS 1.2 offers only key exchanges with forward secrecy and authenticated encryption, as the common
        // "intermediate" profile does; TLS 1.3 has nothing else.
        if (SSL_CTX_set_cipher_list(native, tls12_ciphers) != 1)
            throw RuntimeError("the cipher list was refused");
        // Lets OpenSSL choose the Diffie-Hellman parameters, without which the DHE suites of the
        // list could not be used.
        SSL_CTX_set_dh_auto(native, 1);
        // An encrypted key is to fail, not to wait for a password on the console.
        context.set_password_callback([](auto, auto) { return std::string(); });
        context.use_certificate_chain(asio::buffer(os::read_file(options.certificate_file)));
        context.use_private_key(asio::buffer(os::read_file(options.key_file)), asio::ssl::context::pem);
        if (SSL_CTX_check_private_key(context.native_handle()) != 1)
            throw ValueError("the key does not belong to the certificate");
        if (options.client_ca_file)
            require_client_certificates(context, os::read_file(*options.client_ca_file));
        return context;
    } catch (const std::exception& error) {
        throw ListenError(fmt::format("Cannot set up TLS: {}", error.what()));
    }
}

struct SslFree {
    void operator()(SSL* session) const { SSL_free(session); }
};
using SslSession = std::unique_ptr<SSL, SslFree>;

// The first bytes that came to an idle connection.
struct WokenBytes {
    std::array<char, 16> bytes{};
    std::size_t size = 0;

    // Moves them to `buffer` and tops that up with what has come since, without waiting, which spares a read of
    // the rest a round through the event loop. The socket must be in non-blocking mode.
    std::size_t take(Socket& socket, asio::mutable_buffer buffer)
    {
        // Bytes that do not fit move to the front for the next call. With 16 held and a buffer of
        // 10, 10 are copied and 6 remain, and the socket is left alone, since its bytes come after
        // those 6.
        const std::size_t taken = asio::buffer_copy(buffer, asio::buffer(bytes.data(), size));
        std::memmove(bytes.data(), bytes.data() + taken, size - taken);
        size -= taken;
        if (size > 0 || taken == buffer.size())
            return taken;
        ErrorCode ignored; // Any failure shows again at the next read.
        return taken + socket.read_some(buffer + taken, ignored);
    }
};

// The socket as a TLS stream reads it: first the bytes that woke the connection, then never more at once than the
// stream's BIO pair can take. Asio keeps what the pair cannot take in a buffer of its own, and those bytes would be
// lost when the stream is let go between requests.
class TlsLink {
public:
    using executor_type = Socket::executor_type;
    using lowest_layer_type = Socket::lowest_layer_type;

    TlsLink(Socket& socket, SSL* session, WokenBytes& woken)
        : socket_(&socket)
        , session_(session)
        , woken_(&woken)
    {
    }

    executor_type get_executor() { return socket_->get_executor(); }
    lowest_layer_type& lowest_layer() { return socket_->lowest_layer(); }
    const lowest_layer_type& lowest_layer() const { return socket_->lowest_layer(); }

    template <typename Buffers, typename Token>
    auto async_read_some(const Buffers& buffers, Token&& token)
    {
        return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
            [this](auto handler, const asio::mutable_buffer& buffer) {
                // The bytes of the wake-up came before those in the socket, so they are handed out
                // first. The handler is posted, as an asynchronous operation must not call it from
                // within the call that starts it.
                if (woken_->size > 0) {
                    const std::size_t size = woken_->take(*socket_, asio::buffer(buffer, room()));
                    asio::post(socket_->get_executor(), asio::append(std::move(handler), ErrorCode(), size));
                    return;
                }
                socket_->async_read_some(asio::buffer(buffer, room()), std::move(handler));
            },
            token, asio::mutable_buffer(*asio::buffer_sequence_begin(buffers)));
    }

    template <typename Buffers, typename Token>
    auto async_write_some(const Buffers& buffers, Token&& token)
    {
        return socket_->async_write_some(buffers, std::forward<Token>(token));
    }

private:
    // Asio makes both halves of the pair of one size; what the session has yet to read fills the outer half.
    std::size_t room() const
    {
        BIO* inner = SSL_get_rbio(session_);
        const auto size = static_cast<std::size_t>(std::max<long>(BIO_get_write_buf_size(inner, 0), 0));
        const std::size_t unread = BIO_ctrl_pending(inner);
        // The free space of the pair is its size less what the session has not read yet: 17000
        // less 5000 leaves 12000. At least 1, since a read into an empty buffer would complete at
        // once with nothing.
        return std::max<std::size_t>(size > unread ? size - unread : 0, 1);
    }

    Socket* socket_;
    SSL* session_;
    WokenBytes* woken_;
};

// The connections of every listener of the process, which share its descriptors.
std::atomic<std::size_t> process_connections = 0;

// Runs the event loop in one I/O thread. An exception from a handler leaves `run`, so the loop
// enters it again; it ends when the context is stopped or has run out of work, which marks it
// stopped too.
void run_until_stopped(asio::io_context& io)
{
    while (!io.stopped()) {
        try {
            io.run();
        } catch (const std::exception& error) {
            // Unwinding has released the connection at fault; the others go on.
            logging::error("Connection failed: {}", error.what());
        }
    }
}

} // namespace

// An idle connection holds the socket, a few bytes and, with TLS, the session without its buffers: a TLS stream
// with its two record buffers and its BIO pair, some 70 KB, exists only while bytes come or go.
struct Transport::State {
    State(Socket accepted, asio::ssl::context* context)
        : socket(std::move(accepted))
        , strand(socket.get_executor())
        , tls_context(context)
    {
        hide_from_child_processes(static_cast<NativeSocket>(socket.native_handle()));
        ErrorCode ignored;
        socket.set_option(Tcp::no_delay(true), ignored);
        // For WokenBytes::take; Asio's own operations do not depend on it.
        socket.non_blocking(true, ignored);
        remote_address = socket.remote_endpoint(ignored).address().to_string();
    }

    Socket socket;
    Strand strand;
    // Null without TLS.
    asio::ssl::context* tls_context;
    // The TLS session while it has no stream: between requests, and from the first bytes until the stream takes it.
    SslSession resting_session;
    // Declared after the socket, which it reads.
    std::optional<asio::ssl::stream<TlsLink>> tls;
    // What await_input has received and no read has taken yet.
    WokenBytes woken;
    std::string remote_address;
    std::vector<char> discarded;
};

Transport::Transport(std::shared_ptr<State> state)
    : state_(std::move(state))
{
}

const Strand& Transport::strand() const
{
    return state_->strand;
}

bool Transport::is_secure() const
{
    return state_->tls_context != nullptr;
}

const std::string& Transport::remote_address() const
{
    return state_->remote_address;
}

// Without TLS there is nothing to do, and `done` runs before this returns. With TLS the stream is
// built after the client's first bytes have come, so a client that connects and stays silent costs
// no TLS buffers.
void Transport::handshake(Completion done)
{
    if (!state_->tls_context) {
        done({}, 0);
        return;
    }
    await_input([transport = *this, done = std::move(done)](ErrorCode error, std::size_t) mutable {
        if (error) {
            done(error, 0);
            return;
        }
        transport.resume_tls();
        transport.state_->tls->async_handshake(asio::ssl::stream_base::server,
                                               [done = std::move(done)](ErrorCode failure) { done(failure, 0); });
    });
}

// Waits for input while holding little memory; the bytes received stay in `woken` for the next
// read. Those of an earlier wait must have been read by then, as the receive writes over them.
void Transport::await_input(Completion done)
{
    State& state = *state_;
    if (state.tls) {
        SSL* session = state.tls->native_handle();
        // Input that the session or the pair still holds does not make the socket readable again,
        // so a wait on the socket could last for good. The stream is kept and `done` is called
        // without waiting.
        if (SSL_has_pending(session) != 0 || BIO_ctrl_pending(SSL_get_rbio(session)) != 0) {
            asio::post(state.strand, [done = std::move(done)] { done({}, 0); });
            return;
        }
        // A second reference, as the stream frees its own when it is reset; without it the session
        // and its keys would go with the stream.
        SSL_up_ref(session);
        state.tls.reset();
        // The stream's end has freed the outer half of its pair; this frees the inner one.
        SSL_set_bio(session, nullptr, nullptr);
        state.resting_session.reset(session);
    }
    state.socket.async_read_some(asio::buffer(state.woken.bytes),
                                 [state = state_, done = std::move(done)](ErrorCode error, std::size_t size) {
                                     state->woken.size = size;
                                     done(error, size);
                                 });
}

// Gives the connection a stream, if it has none, around the resting session or, at the first use,
// a new one. The stream takes ownership, so `resting_session` releases the session instead of
// freeing it.
void Transport::resume_tls()
{
    State& state = *state_;
    if (state.tls)
        return;
    SSL* session =
        state.resting_session ? state.resting_session.release() : SSL_new(state.tls_context->native_handle());
    if (!session)
        throw RuntimeError("Cannot set up a TLS session");
    state.tls.emplace(TlsLink(state.socket, session, state.woken), session);
}

void Transport::read_some(asio::mutable_buffer buffer, Completion done)
{
    State& state = *state_;
    if (state.tls_context) {
        resume_tls();
        state.tls->async_read_some(buffer, std::move(done));
        return;
    }
    // What woke the connection goes out before the socket is read again, which keeps the bytes in
    // order.
    if (state.woken.size == 0) {
        state.socket.async_read_some(buffer, std::move(done));
        return;
    }
    const std::size_t size = state.woken.take(state.socket, buffer);
    asio::post(state.strand, [done = std::move(done), size] { done({}, size); });
}

// Completes when the whole buffer has gone out or an error ends it, whereas `write_some` may send
// a part. The buffer's memory must stay valid until `done` is called.
void Transport::write(asio::const_buffer buffer, Completion done)
{
    if (state_->tls_context) {
        resume_tls();
        asio::async_write(*state_->tls, buffer, std::move(done));
    } else {
        asio::async_write(state_->socket, buffer, std::move(done));
    }
}

void Transport::write_some(asio::const_buffer buffer, Completion done)
{
    if (state_->tls_context) {
        resume_tls();
        state_->tls->async_write_some(buffer, std::move(done));
    } else {
        state_->socket.async_write_some(buffer, std::move(done));
    }
}

bool Transport::sends_files() const
{
    // TLS has to encrypt in this process, so the kernel can send a file straight to the socket on
    // plain connections alone.
    return !state_->tls_context && sends_files_directly();
}

void Transport::send_file(std::intptr_t file, std::uint64_t offset, std::uint64_t size, Completion done)
{
    // Asio's own operations do not depend on this mode, which the kernel's send needs so as not to block.
    ErrorCode error;
    if (!state_->socket.native_non_blocking())
        state_->socket.native_non_blocking(true, error);
    if (error) {
        asio::post(state_->strand, [done = std::move(done), error] { done(error, 0); });
        return;
    }
    send_file_from(file, offset, size, 0, std::move(done));
}

// Sends as much of the range as the socket takes now and reports the count. If 300000 of 1000000
// bytes go out before the socket is full, `done` gets 300000 and the rest is left to the caller;
// it waits for room when nothing has been sent yet.
void Transport::send_file_from(std::intptr_t file, std::uint64_t offset, std::uint64_t size, std::size_t sent,
                               Completion done)
{
    ErrorCode error;
    while (sent < size) {
        const FilePart part = send_file_part(static_cast<NativeSocket>(state_->socket.native_handle()), file,
                                             offset + sent, static_cast<std::size_t>(size - sent));
        if (part.must_wait && sent > 0)
            break;
        if (part.must_wait) {
            state_->socket.async_wait(
                Socket::wait_write,
                [transport = *this, file, offset, size, sent, done = std::move(done)](ErrorCode waited) mutable {
                    if (waited)
                        done(waited, sent);
                    else
                        transport.send_file_from(file, offset, size, sent, std::move(done));
                });
            return;
        }
        // Nothing sent, without an error, means that the file ended before the range did, and is
        // reported as end of file.
        if (part.error != 0 || part.sent == 0) {
            error =
                part.error != 0 ? ErrorCode(part.error, boost::system::system_category()) : ErrorCode(asio::error::eof);
            break;
        }
        sent += part.sent;
    }
    asio::post(state_->strand, [done = std::move(done), error, sent] { done(error, sent); });
}

// Ends the connection in order: the TLS close, if there is a session, then the sending half of the
// socket, then input is read and dropped until the peer closes. Closing at once with input unread
// could make TCP reset the connection and cost the client the end of the answer. The handlers hold
// `this`, so the transport must stay in place until `done` runs.
void Transport::shut_down(Completion done)
{
    auto end_stream = [this, done = std::move(done)](ErrorCode ignored) {
        state_->socket.shutdown(Socket::shutdown_send, ignored);
        state_->discarded.resize(16384);
        discard_input(done);
    };
    if (!state_->tls && !state_->resting_session) {
        end_stream({});
        return;
    }
    resume_tls();
    state_->tls->async_shutdown(std::move(end_stream));
}

// Each read starts the next. An error, the peer's end of stream included, ends the chain, and
// `done` is told of none.
void Transport::discard_input(Completion done)
{
    state_->socket.async_read_some(asio::buffer(state_->discarded),
                                   Completion([this, done = std::move(done)](ErrorCode error, std::size_t) {
                                       if (error)
                                           done({}, 0);
                                       else
                                           discard_input(done);
                                   }));
}

void Transport::close()
{
    ErrorCode ignored;
    state_->socket.close(ignored);
}

// What the listener runs on. Members are destroyed from the last to the first, so the I/O threads
// are joined while the pool, the timers and the context that they use still exist.
struct Listener::Engine {
    explicit Engine(int worker_count)
        : workers(static_cast<std::size_t>(worker_count))
    {
    }

    std::optional<asio::ssl::context> tls;
    asio::io_context io;
    Strand strand = asio::make_strand(io);
    Tcp::acceptor acceptor{strand};
    asio::steady_timer accept_pause{strand};
    asio::steady_timer expiry_check{strand};
    ThreadPool workers;
    std::atomic<bool> has_stopped = false;
    std::vector<std::jthread> io_threads;
};

Connection::Connection(Listener& listener, Transport transport)
    : listener_(listener)
    , transport_(std::move(transport))
{
}

// Takes back what the connection added to the listener's counts. It locks `mutex_`, so the last
// reference must not be dropped with that held. The wake-up lets `stop` see that the connection is
// gone.
Connection::~Connection()
{
    const std::lock_guard lock(listener_.mutex_);
    if (listener_.connections_.erase(this) > 0)
        --process_connections;
    if (const auto counted = listener_.per_address_.find(transport_.remote_address());
        counted != listener_.per_address_.end() && --counted->second == 0)
        listener_.per_address_.erase(counted);
    if (is_shed_)
        --listener_.shed_connections_;
    if (has_promised_answer_)
        --listener_.promised_answers_;
    listener_.connection_ended_.notify_all();
}

// Marks an answer that `stop` waits for beyond the normal grace. Returns false once that second
// wait has begun, so the count can then only fall; a repeated promise counts once.
bool Connection::promise_answer()
{
    const std::lock_guard lock(listener_.mutex_);
    if (listener_.answers_closed_)
        return false;
    if (!has_promised_answer_)
        ++listener_.promised_answers_;
    has_promised_answer_ = true;
    return true;
}

void Connection::answer_delivered()
{
    // Most answers were never promised, and need not take the lock.
    if (!has_promised_answer_)
        return;
    const std::lock_guard lock(listener_.mutex_);
    // Asked again under the lock, so that the count falls once for a promise even when two threads
    // get here together.
    if (!has_promised_answer_)
        return;
    has_promised_answer_ = false;
    --listener_.promised_answers_;
    listener_.connection_ended_.notify_all();
}

// Runs `work` on the pool and then `done` on the connection's strand; the captured reference keeps
// the connection alive meanwhile. A task whose turn comes after the listener has stopped does
// neither, and `done` is left out when `work` throws.
void Connection::run_blocking(std::function<void()> work, std::function<void()> done)
{
    listener_.engine_->workers.submit(
        [self = shared_from_this(), work = std::move(work), done = std::move(done)]() mutable {
            if (self->listener_.engine_->has_stopped)
                return;
            work();
            const Strand strand = self->transport_.strand();
            asio::post(strand, [self = std::move(self), done = std::move(done)] { done(); });
        });
}

// Starts an asynchronous operation on the strand and blocks the calling thread until it completes,
// so it must not be called on the strand itself, which would wait for its own work. The promise is
// shared because the handler may still set it after this has given up.
ErrorCode Connection::run_on_strand(std::function<void(Transport::Completion)> operation)
{
    auto outcome = std::make_shared<std::promise<ErrorCode>>();
    std::future<ErrorCode> completed = outcome->get_future();
    asio::post(transport_.strand(), [self = shared_from_this(), operation = std::move(operation), outcome] {
        operation([self, outcome](ErrorCode error, std::size_t) { outcome->set_value(error); });
    });
    // Once the threads that move the bytes have ended, the operation may never complete.
    constexpr std::chrono::milliseconds check_interval{100};
    while (completed.wait_for(check_interval) == std::future_status::timeout) {
        if (listener_.engine_->has_stopped)
            return asio::error::operation_aborted;
    }
    return completed.get();
}

Listener::Listener(const ListenOptions& options, int workers, ConnectionFactory make_connection,
                   ConnectionLimits limits)
    : make_connection_(std::move(make_connection))
    , limits_(limits)
{
    if (options.port < 0 || options.port > 65535)
        throw ValueError(fmt::format("The port must be between 0 and 65535, not {}", options.port));
    if (workers < 1)
        throw ValueError(fmt::format("The number of threads must be at least 1, not {}", workers));

    const std::size_t descriptors = descriptor_limit();
    const std::size_t reserve = std::clamp<std::size_t>(descriptors / 4, 128, 1024);
    // The reserve is a quarter of the descriptors, between 128 and 1024: a limit of 1024 leaves
    // 768 connections, 65536 leaves 64512. At a limit of 256 the reserve would take half or more,
    // so half, 128, is used.
    most_connections_ = descriptors > 2 * reserve ? descriptors - reserve : descriptors / 2;

    engine_ = std::make_unique<Engine>(workers);
    if (options.tls)
        engine_->tls = make_tls_context(*options.tls);

    try {
        const Tcp::endpoint endpoint(asio::ip::make_address(options.host),
                                     static_cast<asio::ip::port_type>(options.port));
        Tcp::acceptor& acceptor = engine_->acceptor;
        acceptor.open(endpoint.protocol());
        const auto native = static_cast<NativeSocket>(acceptor.native_handle());
        prepare_listening_socket(native);
        hide_from_child_processes(native);
        acceptor.bind(endpoint);
        acceptor.listen();
        // Asked of the system, as port 0 lets it choose.
        port_ = acceptor.local_endpoint().port();
    } catch (const boost::system::system_error& error) {
        const auto message =
            fmt::format("Cannot listen on {}:{}: {}", options.host, options.port, error.code().message());
        if (error.code() == asio::error::address_in_use)
            throw AddressInUseError(message);
        throw ListenError(message);
    }
}

// The order matters. The flag releases pool threads that wait in `run_on_strand` and makes queued
// tasks return; then the loop is stopped and its threads are joined; the pool comes last, when no
// I/O thread can hand it more work.
Listener::~Listener()
{
    engine_->has_stopped = true;
    engine_->io.stop();
    engine_->io_threads.clear();
    engine_->workers.stop();
}

void Listener::start(unsigned io_threads)
{
    // Both calls set up their first operations before an I/O thread exists, so no handler runs
    // alongside them.
    accept();
    close_expired_connections();
    for (unsigned count = 0; count < io_threads; ++count)
        engine_->io_threads.emplace_back([this] { run_until_stopped(engine_->io); });
}

// Stops in stages: no new connections, a request to the open ones to wind down, up to `grace` for
// them to end, up to `promised_grace` more for promised answers, and then the rest are closed.
// With 5 s and 20 s the two waits take at most about 25 s. An I/O thread must be running, as this
// waits for the acceptor to be closed on its strand.
void Listener::stop(Connection::Clock::duration grace, Connection::Clock::duration promised_grace)
{
    std::promise<void> closed;
    std::future<void> has_closed = closed.get_future();
    // On the acceptor's strand the close cannot fall in the middle of an accept handler, so once
    // the wait ends no further connection joins the list.
    asio::post(engine_->strand, [this, closed = std::move(closed)]() mutable {
        ErrorCode ignored;
        engine_->acceptor.close(ignored);
        closed.set_value();
    });
    has_closed.wait();

    for (const auto& connection : connections())
        asio::post(connection->transport_.strand(), [connection] { connection->wind_down(); });
    {
        std::unique_lock lock(mutex_);
        connection_ended_.wait_for(lock, grace, [this] { return connections_.empty(); });
        // Set under the lock before the second wait, so no promise can slip in while the count
        // runs down.
        answers_closed_ = true;
        connection_ended_.wait_for(lock, promised_grace, [this] { return promised_answers_ == 0; });
    }
    engine_->has_stopped = true;
    for (const auto& connection : connections())
        asio::post(connection->transport_.strand(), [connection] { connection->transport_.close(); });
}

void Listener::accept()
{
    engine_->acceptor.async_accept(asio::make_strand(engine_->io), [this](ErrorCode error, Socket socket) {
        if (!engine_->acceptor.is_open())
            return;
        if (error) {
            // Out of descriptors, as files and databases use them too: idle connections make room. Trying again
            // at once would not mend it, nor other errors.
            if (error == asio::error::no_descriptors || error == asio::error::no_buffer_space)
                shed_idle_connections(std::max<std::size_t>(most_connections_ / 32, 1));
            engine_->accept_pause.expires_after(error == asio::error::no_descriptors ? 10ms : 100ms);
            engine_->accept_pause.async_wait([this](ErrorCode) { accept(); });
            return;
        }
        // Asked for before this connection is set up, so that an exception below, which
        // `run_until_stopped` logs, does not end the accepting.
        accept();

        auto state = std::make_shared<Transport::State>(std::move(socket), engine_->tls ? &*engine_->tls : nullptr);
        if (limits_.is_bounded() && !count_in(state->remote_address)) {
            const auto now = Connection::Clock::now();
            if (now - last_refusal_report_ > 1min) {
                last_refusal_report_ = now;
                logging::warning("Zu viele Verbindungen an Port {}: Verbindung von {} abgewiesen", port_,
                                 state->remote_address);
            }
            return;
        }
        const auto connection = make_connection_(*this, Transport(std::move(state)));
        std::size_t count = 0;
        {
            const std::lock_guard lock(mutex_);
            // The list holds weak references and so keeps no connection alive; ~Connection removes
            // the entry.
            connections_.emplace(connection.get(), connection);
            // Connections already marked for closing count as gone. The shedding below goes beyond
            // the need: with a limit of 768 and 769 open, 1 + 768 / 32 = 25 are closed, and the
            // next 24 come in without another sorting.
            count = ++process_connections - shed_connections_;
        }
        // Closing a batch at once spares a sorting of all connections for each one accepted.
        if (count > most_connections_)
            shed_idle_connections(count - most_connections_ + most_connections_ / 32);
        asio::post(connection->transport_.strand(), [connection] { connection->start(); });
    });
}

// Enters a connection from `address` in the counts, or returns false when the listener, the
// address or the process is at its limit. An entry that the lookup has just made is removed again
// on refusal, so refused addresses do not pile up. ~Connection lowers the count.
bool Listener::count_in(const std::string& address)
{
    const std::lock_guard lock(mutex_);
    std::size_t& from_address = per_address_[address];
    if (connections_.size() >= limits_.most || from_address >= limits_.most_per_address
        || process_connections >= most_connections_) {
        if (from_address == 0)
            per_address_.erase(address);
        return false;
    }
    ++from_address;
    return true;
}

// Closes up to `count` idle connections: those without `has_requested_` first, as false sorts
// before true, and among equals those idle longest. They are marked under the lock, so two calls
// at once do not pick the same one, and closed on their own strands.
void Listener::shed_idle_connections(std::size_t count)
{
    // The order at one moment: connections go on changing it meanwhile.
    using Candidate = std::tuple<bool, Connection::Clock::time_point, std::shared_ptr<Connection>>;
    std::vector<Candidate> idle;
    {
        const std::lock_guard lock(mutex_);
        for (const auto& [address, weak] : connections_) {
            auto connection = weak.lock();
            if (connection && connection->is_idle() && !connection->is_shed_)
                idle.emplace_back(connection->has_requested_.load(), connection->idle_since_.load(),
                                  std::move(connection));
        }
        count = std::min(count, idle.size());
        std::ranges::partial_sort(
            idle, idle.begin() + static_cast<std::ptrdiff_t>(count), {},
            [](const Candidate& candidate) { return std::pair(std::get<0>(candidate), std::get<1>(candidate)); });
        for (std::size_t index = 0; index < count; ++index)
            std::get<2>(idle[index])->is_shed_ = true;
        shed_connections_ += count;
    }
    // Outside the lock, as dropping the last reference to a connection ends it, and its end takes the lock.
    idle.resize(count);
    for (const Candidate& candidate : idle) {
        const auto& connection = std::get<2>(candidate);
        asio::post(connection->transport_.strand(), [this, connection] {
            // A request may have come since the choice; the connection then stays and counts as
            // open again. For one that is closed, ~Connection lowers the count.
            if (connection->is_idle()) {
                connection->transport_.close();
                return;
            }
            const std::lock_guard lock(mutex_);
            connection->is_shed_ = false;
            --shed_connections_;
        });
    }
    const auto now = Connection::Clock::now();
    if (count > 0 && now - last_shedding_report_ > 1min) {
        last_shedding_report_ = now;
        logging::warning("Zu viele offene Verbindungen: {} untätige Verbindungen geschlossen", count);
    }
}

// One sweep a second is far cheaper than setting a timer for every read and write.
void Listener::close_expired_connections()
{
    for (const auto& connection : connections()) {
        if (!connection->has_expired())
            continue;
        asio::post(connection->transport_.strand(), [connection] {
            // Asked again on the strand, as the connection may have moved on since the sweep
            // looked.
            if (connection->has_expired())
                connection->transport_.close();
        });
    }
    engine_->expiry_check.expires_after(1s);
    engine_->expiry_check.async_wait([this](ErrorCode) { close_expired_connections(); });
}

// Turns the weak entries into references that keep the connections alive while the caller goes
// through them without the lock.
std::vector<std::shared_ptr<Connection>> Listener::connections()
{
    std::vector<std::shared_ptr<Connection>> alive;
    const std::lock_guard lock(mutex_);
    alive.reserve(connections_.size());
    for (const auto& [address, weak] : connections_) {
        if (auto connection = weak.lock())
            alive.push_back(std::move(connection));
    }
    return alive;
}

} // namespace tavrinox::web
