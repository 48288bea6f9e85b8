#include "platform/web/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <fmt/chrono.h>

#include "platform/logging/logging.h"
#include "platform/threads/memory_budget.h"
#include "platform/threads/slow_handlers.h"
#include "platform/threads/wakeup.h"
#include "platform/web/listener.h"
#include "platform/web/request_reader.h"
#include "platform/web/router.h"

namespace tavrinox::web {

namespace {

constexpr std::size_t head_read_size = std::size_t{4} << 10;
constexpr std::size_t body_read_size = std::size_t{64} << 10;
constexpr std::size_t write_size = std::size_t{256} << 10;
// A file at least this large goes from the kernel's cache to the socket without passing through the program, in
// pieces of the second size, each of which sets the deadline anew. A smaller one is sent in one write with the head.
constexpr std::uint64_t direct_file_size = std::uint64_t{64} << 10;
constexpr std::uint64_t direct_piece_size = std::uint64_t{1} << 20;
constexpr std::chrono::seconds stop_grace{1};
// Beyond that, how long a stop waits for the answers of requests that have made a change, such as filing an upload,
// so that their clients learn of it.
constexpr std::chrono::seconds promised_answer_grace{10};
// From the connection, or from the first byte of a later request, to the end of the request's head. Longer
// would let a crowd of slow clients hold every descriptor.
constexpr std::chrono::seconds head_timeout{10};
// After its first seconds, a body must keep up the pace of a real upload, however slow its line, or its connection is
// closed: one trickled would hold its descriptor and its share of the body allowance for as long as it likes.
constexpr std::chrono::seconds body_grace{10};
constexpr std::uint64_t least_body_bytes_per_second = std::uint64_t{64} << 10;
// A reader that takes no byte of an answer for this long is gone, or holds the answer's memory on purpose.
constexpr std::chrono::seconds send_timeout{15};

// Spelled out because the names must be English whatever the locale.
std::string http_date()
{
    static constexpr std::array days{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::tm now = fmt::gmtime(std::time(nullptr));
    return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", days.at(static_cast<std::size_t>(now.tm_wday)),
                       now.tm_mday, months.at(static_cast<std::size_t>(now.tm_mon)), now.tm_year + 1900, now.tm_hour,
                       now.tm_min, now.tm_sec);
}

// Control characters become blanks, so that no value can start a line of its own.
void append_line(std::string& out, std::string_view line, std::string_view ending = "\r\n")
{
    std::ranges::replace_copy_if(
        line, std::back_inserter(out), [](unsigned char c) { return c < ' ' || c == 0x7F; }, ' ');
    out += ending;
}

bool may_have_body(int status)
{
    return status != 204 && status != 304;
}

std::string format_cookie(const Cookie& cookie, bool secure)
{
    return fmt::format("Set-Cookie: {}={}{}; Path=/; HttpOnly; SameSite=Lax{}", cookie.name, cookie.value,
                       cookie.max_age ? fmt::format("; Max-Age={}", cookie.max_age->count()) : "",
                       secure ? "; Secure" : "");
}

// How a streamed body ends: with its last chunk, or, for a client of HTTP/1.0, which knows no chunks, with the
// connection.
enum class StreamFraming { chunked, until_close };

std::string format_head(const Response& response, bool secure, bool keep_alive,
                        StreamFraming framing = StreamFraming::chunked)
{
    std::string head = fmt::format("HTTP/1.1 {} {}\r\nDate: {}\r\nConnection: {}\r\n", response.status,
                                   reason_phrase(response.status), http_date(), keep_alive ? "keep-alive" : "close");
    if (response.stream && framing == StreamFraming::chunked)
        head += "Transfer-Encoding: chunked\r\n";
    else if (may_have_body(response.status))
        head += fmt::format("Content-Length: {}\r\n", response.body.size());
    Headers headers = response.headers;
    headers.erase("Content-Length");
    headers.erase("Transfer-Encoding");
    for (const auto& [name, value] : headers)
        append_line(head, fmt::format("{}: {}", name, value));
    for (const Cookie& cookie : response.cookies)
        append_line(head, format_cookie(cookie, secure));
    return head + "\r\n";
}

// The streamed bodies being sent, each of which holds a worker while its client reads: at most half the workers in
// all, and a quarter for the streams of one owner, so that one login's slow downloads leave the others theirs.
// Thread-safe.
class StreamShares {
public:
    explicit StreamShares(int workers)
        : most_(std::max(1, workers / 2))
        , most_of_one_(std::max(1, workers / 4))
    {
    }

    // False, and nothing taken, when there is no room for another stream of `owner`.
    bool enter(const std::string& owner)
    {
        const std::scoped_lock lock(mutex_);
        int& own = by_owner_[owner];
        if (total_ >= most_ || own >= most_of_one_) {
            if (own == 0)
                by_owner_.erase(owner);
            return false;
        }
        ++own;
        ++total_;
        return true;
    }

    void leave(const std::string& owner)
    {
        const std::scoped_lock lock(mutex_);
        --total_;
        if (const auto own = by_owner_.find(owner); --own->second == 0)
            by_owner_.erase(own);
    }

private:
    const int most_;
    const int most_of_one_;
    std::mutex mutex_;
    int total_ = 0;
    std::map<std::string, int, std::less<>> by_owner_;
};

// Reads a request, has a worker answer it, writes the answer, and starts over.
class HttpConnection final : public Connection {
public:
    HttpConnection(Listener& listener, Transport transport, const Router& router, const ServerOptions& options,
                   BodyAllowance& body_allowance, StreamShares& streams)
        : Connection(listener, std::move(transport))
        , router_(router)
        , options_(options)
        , body_allowance_(body_allowance)
        , streams_(streams)
    {
    }

    void start() override
    {
        mark_idle();
        expire_after(head_time_limit());
        transport().handshake(then(&HttpConnection::await_request));
    }

    void wind_down() override
    {
        stopping_ = true;
        if (!busy_)
            transport().close();
    }

private:
    Clock::duration head_time_limit() const { return std::min<Clock::duration>(options_.timeout, head_timeout); }

    void begin_body()
    {
        body_received_ = 0;
        body_begun_ = Clock::now();
    }

    // When the body falls behind the pace that it must keep.
    Clock::time_point body_deadline() const
    {
        const auto earned = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(body_received_) / least_body_bytes_per_second));
        return body_begun_ + std::min<Clock::duration>(options_.timeout, body_grace) + earned;
    }
    Clock::duration send_time_limit() const { return std::min<Clock::duration>(options_.timeout, send_timeout); }

    // Goes on with `step` after an operation has succeeded. After a failure nothing holds the connection any more.
    Transport::Completion then(void (HttpConnection::*step)())
    {
        return [this, step, self = shared_from_this()](ErrorCode error, std::size_t) {
            if (!error)
                (this->*step)();
        };
    }

    void await_request()
    {
        busy_ = false;
        reader_.emplace(options_.max_body_size, body_allowance_);
        // A new connection keeps the deadline for its first head that it has had since it was accepted.
        if (has_answered_)
            expire_after(options_.timeout);
        request_begun_ = false;
        mark_idle();
        if (input_.size() > 0) {
            if (input_.capacity() > body_read_size)
                input_.shrink_to_fit();
            parse_input();
            return;
        }
        // Until the next request begins, the connection holds no buffer.
        input_.shrink_to_fit();
        transport().await_input(then(&HttpConnection::read_input));
    }

    void read_input()
    {
        const bool in_body = reader_->has_head();
        if (in_body)
            expire_after(std::min<Clock::duration>(options_.timeout, body_deadline() - Clock::now()));
        transport().read_some(input_.prepare(in_body ? body_read_size : head_read_size),
                              [this, in_body, self = shared_from_this()](ErrorCode error, std::size_t size) {
                                  if (error)
                                      return;
                                  if (in_body)
                                      body_received_ += size;
                                  input_.commit(size);
                                  parse_input();
                              });
    }

    void parse_input()
    {
        if (!request_begun_ && input_.size() > 0) {
            request_begun_ = true;
            mark_busy();
            if (has_answered_)
                expire_after(head_time_limit());
        }
        try {
            input_.consume(reader_->read({static_cast<const char*>(input_.data().data()), input_.size()}));
        } catch (const HttpError& error) {
            refuse(error.status());
            return;
        } catch (const std::exception& error) {
            logging::error("Cannot store a request body: {}", error.what());
            refuse(500);
            return;
        }

        busy_ = reader_->has_head();
        if (reader_->awaits_admission()) {
            expire_never();
            run_blocking([this] { admit(); }, [this] { enter_body(); });
        } else if (reader_->is_complete()) {
            keep_alive_ = reader_->keep_alive();
            takes_chunks_ = reader_->takes_chunks();
            expire_never();
            run_blocking([this] { answer(); }, [this] { finish_answer(); });
        } else {
            read_input();
        }
    }

    // Runs on a worker, like `answer`. Either the body may follow, up to `admitted_size_`, or the answer is ready.
    void admit()
    {
        admitted_size_.reset();
        try {
            const Request head = reader_->head(peer());
            Router::BodyAdmission admission = router_.admit_body(head);
            if (!admission.answer) {
                admitted_size_ = admission.max_body_size;
                // A stranger's bodies share the allowance with the others from the same address.
                admitted_owner_ =
                    admission.owner.empty() ? "address:" + transport().remote_address() : std::move(admission.owner);
                return;
            }
            // The body stays unread, so the connection cannot go on after this answer.
            keep_alive_ = false;
            prepare_output(*admission.answer, head.method() == "HEAD" ? BodyMode::omit : BodyMode::send);
            if (options_.loggable_target)
                log_request(head.method() + ' ' + options_.loggable_target(head), admission.answer->status);
        } catch (const std::exception& error) {
            logging::error("Cannot judge a request: {}", error.what());
            keep_alive_ = false;
            const auto* http_error = dynamic_cast<const HttpError*>(&error);
            prepare_output(error_response(http_error ? http_error->status() : 500), BodyMode::send);
        }
    }

    void enter_body()
    {
        if (!admitted_size_) {
            write_output();
            return;
        }
        try {
            reader_->admit_body(*admitted_size_, std::move(admitted_owner_));
        } catch (const HttpError& error) {
            refuse(error.status());
            return;
        }
        expire_after(options_.timeout);
        begin_body();
        if (reader_->expects_continue()) {
            static constexpr std::string_view go_ahead = "HTTP/1.1 100 Continue\r\n\r\n";
            transport().write(asio::buffer(go_ahead), then(&HttpConnection::parse_input));
        } else {
            parse_input();
        }
    }

    Peer peer() { return {transport().remote_address(), transport().is_secure()}; }

    void refuse(int status)
    {
        busy_ = true;
        keep_alive_ = false;
        reader_.reset();
        log_request("-", status);
        prepare_output(error_response(status), BodyMode::send);
        write_output();
    }

    // Runs on a worker, while the strand leaves the request and the output alone.
    void answer()
    {
        try {
            // The memory that the handler leases counts for this request, and for the login that it names.
            const MemoryBudget::Task task;
            Request request = reader_->take_request(peer());
            request.set_answer_promise([this] { return promise_answer(); });
            const Response response = router_.dispatch(request);
            const BodyMode mode = request.method() == "HEAD" ? BodyMode::omit : BodyMode::send;
            if (options_.loggable_target)
                log_request(request.method() + ' ' + options_.loggable_target(request), response.status);
            if (response.stream && mode == BodyMode::send && may_have_body(response.status)) {
                send_stream(response);
            } else {
                prepare_output(response, mode);
                hold_back_ = response.hold_back;
            }
        } catch (const std::exception& error) {
            logging::error("Cannot answer a request: {}", error.what());
            keep_alive_ = false;
            prepare_output(error_response(500), BodyMode::send);
        }
    }

    // Gives a stream's place back.
    struct StreamSlot {
        StreamShares& streams;
        const std::string& owner;
        ~StreamSlot() { streams.leave(owner); }
    };

    // Sends each piece that it is given as a chunk, or as it is when the connection ends the body, the head before the
    // first, from the worker that makes them.
    class ChunkedBody final : public BodyStream {
    public:
        ChunkedBody(HttpConnection& connection, std::string head, StreamFraming framing)
            : connection_(connection)
            , head_(std::move(head))
            , framing_(framing)
        {
        }

        void write(std::string_view bytes) override
        {
            if (bytes.empty())
                return;
            std::string piece = std::move(head_);
            head_.clear();
            if (framing_ == StreamFraming::chunked) {
                piece += fmt::format("{:x}\r\n", bytes.size());
                piece += bytes;
                piece += "\r\n";
            } else {
                piece += bytes;
            }
            has_begun_ = true;
            connection_.write_from_worker(std::move(piece));
        }

        bool has_begun() const { return has_begun_; }
        // The head, unless a piece has taken it.
        std::string take_head() { return std::move(head_); }

    private:
        HttpConnection& connection_;
        std::string head_;
        StreamFraming framing_;
        bool has_begun_ = false;
    };

    // Runs on the worker of `answer`. The last chunk is left for `finish_answer` to write.
    void send_stream(const Response& response)
    {
        // Slow readers of streamed bodies must leave workers for everyone else: a login beyond its share is refused,
        // and only that login.
        const std::string owner = MemoryBudget::Task::owner().empty() ? "address:" + transport().remote_address()
                                                                      : MemoryBudget::Task::owner();
        const std::optional<SlowHandlers::Slot> slow = SlowHandlers::of_process().try_take();
        if (!slow || !streams_.enter(owner)) {
            Response busy = error_response(503);
            busy.headers.set("Retry-After", "10");
            prepare_output(busy, BodyMode::send);
            return;
        }
        const StreamSlot slot{streams_, owner};
        const StreamFraming framing = takes_chunks_ ? StreamFraming::chunked : StreamFraming::until_close;
        if (framing == StreamFraming::until_close)
            keep_alive_ = false;
        ChunkedBody body(*this, format_head(response, transport().is_secure(), keep_alive_, framing), framing);
        try {
            response.stream(body);
        } catch (const ClientGone&) {
            has_broken_off_ = true;
            return;
        } catch (const std::exception& error) {
            if (body.has_begun()) {
                logging::error("Cannot finish an answer that has begun: {}", error.what());
                has_broken_off_ = true;
                return;
            }
            logging::error("Cannot answer a request: {}", error.what());
            keep_alive_ = false;
            const auto* http_error = dynamic_cast<const HttpError*>(&error);
            prepare_output(error_response(http_error ? http_error->status() : 500), BodyMode::send);
            return;
        }
        output_ = body.take_head() + (framing == StreamFraming::chunked ? "0\r\n\r\n" : "");
        body_ = {};
        body_offset_ = 0;
        direct_ = false;
    }

    // Throws ClientGone when the connection has ended.
    void write_from_worker(std::string piece)
    {
        auto bytes = std::make_shared<const std::string>(std::move(piece));
        expire_after(send_time_limit());
        const ErrorCode error = run_on_strand([this, bytes](Transport::Completion done) {
            transport().write(
                asio::buffer(*bytes),
                [bytes, done = std::move(done)](ErrorCode result, std::size_t size) { done(result, size); });
        });
        expire_never();
        if (error)
            throw ClientGone();
    }

    // Without the last chunk of a streamed body, the client must see that the answer broke off.
    void finish_answer()
    {
        if (has_broken_off_) {
            has_broken_off_ = false;
            busy_ = false;
            answer_delivered();
            transport().close();
            return;
        }
        if (hold_back_ > Clock::duration::zero()) {
            auto timer = std::make_shared<asio::steady_timer>(transport().strand(), std::exchange(hold_back_, {}));
            expire_after(timer->expiry() - Clock::now() + send_time_limit());
            timer->async_wait([this, timer, self = shared_from_this()](ErrorCode) { write_output(); });
            return;
        }
        write_output();
    }

    void log_request(std::string_view request_line, int status)
    {
        if (!options_.loggable_target)
            return;
        std::string line;
        append_line(line,
                    fmt::format("{} [{}] \"{}\" {}", transport().remote_address(), http_date(), request_line, status),
                    "");
        logging::write_to_console(line);
    }

    enum class BodyMode { send, omit };

    void prepare_output(const Response& response, BodyMode mode)
    {
        output_ = format_head(response, transport().is_secure(), keep_alive_);
        body_ = mode == BodyMode::send && may_have_body(response.status) ? response.body : os::Blob();
        body_offset_ = 0;
        direct_ = body_.size() >= direct_file_size && body_.file_region() && transport().sends_files();
        if (!direct_)
            load_body_piece(output_.size());
    }

    // Puts the next piece of the body into the output from `position` on.
    void load_body_piece(std::size_t position)
    {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(write_size, body_.size() - body_offset_));
        output_.resize(position + size);
        body_.read_at(body_offset_, {output_.data() + position, size});
        body_offset_ += size;
    }

    // A file that fails now, or turns out shorter, drops the connection, and the client sees a short body.
    void send_file_piece()
    {
        const os::Blob::FileRegion region = *body_.file_region();
        const std::uint64_t size = std::min(direct_piece_size, body_.size() - body_offset_);
        expire_after(send_time_limit());
        transport().send_file(region.file.native_handle(), region.offset + body_offset_, size,
                              [this, self = shared_from_this()](ErrorCode error, std::size_t sent) {
                                  if (error)
                                      return;
                                  body_offset_ += sent;
                                  continue_output();
                              });
    }

    void write_output()
    {
        output_offset_ = 0;
        write_rest_of_output();
    }

    // Each part that the reader takes sets the deadline anew, so that a slow reader may go on and a silent one not.
    void write_rest_of_output()
    {
        expire_after(send_time_limit());
        transport().write_some(asio::buffer(output_) + output_offset_,
                               [this, self = shared_from_this()](ErrorCode error, std::size_t size) {
                                   if (error)
                                       return;
                                   output_offset_ += size;
                                   if (output_offset_ < output_.size())
                                       write_rest_of_output();
                                   else
                                       continue_output();
                               });
    }

    void continue_output()
    {
        if (body_offset_ < body_.size() && direct_) {
            send_file_piece();
            return;
        }
        if (body_offset_ < body_.size()) {
            // Should the file fail now, the exception drops the connection and the client sees a short body.
            load_body_piece(0);
            write_output();
            return;
        }
        body_ = {};
        std::string().swap(output_);
        answer_delivered();
        if (keep_alive_ && !stopping_) {
            has_answered_ = true;
            await_request();
            return;
        }
        busy_ = false;
        expire_after(closing_timeout);
        if (!stopping_)
            transport().shut_down([self = shared_from_this()](ErrorCode, std::size_t) { });
    }

    const Router& router_;
    const ServerOptions& options_;
    BodyAllowance& body_allowance_;
    StreamShares& streams_;

    boost::beast::flat_buffer input_;
    std::optional<RequestReader> reader_;
    std::optional<std::uint64_t> admitted_size_;
    // For whom the body is held.
    std::string admitted_owner_;
    Clock::time_point body_begun_{};
    std::uint64_t body_received_ = 0;
    std::string output_;
    // How much of `output_` the reader has taken.
    std::size_t output_offset_ = 0;
    os::Blob body_;
    std::uint64_t body_offset_ = 0;
    // Whether the kernel sends the body.
    bool direct_ = false;
    bool keep_alive_ = false;
    // Whether the client of the request being answered takes a chunked body.
    bool takes_chunks_ = true;
    bool busy_ = false;
    // Bytes of the next request have come.
    bool request_begun_ = false;
    bool has_answered_ = false;
    // A streamed body could not be finished; set on the worker, read on the strand after it.
    bool has_broken_off_ = false;
    Clock::duration hold_back_{};
    bool stopping_ = false;
};

} // namespace

struct Server::State {
    State(const Router& router, ServerOptions server_options)
        : options(std::move(server_options))
        , body_allowance(options.max_held_body_bytes)
        , streams(options.threads)
        , listener(options.listen, options.threads, [this, &router](Listener& owner, Transport transport) {
            return std::make_shared<HttpConnection>(owner, std::move(transport), router, options, body_allowance,
                                                    streams);
        })
    {
    }

    ServerOptions options;
    BodyAllowance body_allowance;
    StreamShares streams;
    Listener listener;
    Wakeup stop_requested;
};

Server::Server(const Router& router, ServerOptions options)
    : state_(std::make_unique<State>(router, std::move(options)))
{
    SlowHandlers::of_process().configure(state_->options.threads);
}

Server::~Server() = default;

int Server::port() const
{
    return state_->listener.port();
}

void Server::serve()
{
    // These threads also read the files being sent, so a slow share must not be able to occupy them all.
    state_->listener.start(std::clamp(std::thread::hardware_concurrency(), 4U, 8U));
    state_->stop_requested.wait();
    state_->listener.stop(stop_grace, promised_answer_grace);
}

void Server::stop()
{
    state_->stop_requested.notify();
}

} // namespace tavrinox::web
