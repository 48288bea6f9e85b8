/*
 * Runs a real Server on the loopback and checks its raw answers, timeouts, limits and way of
 * stopping over plain TCP. The fixture's start() mounts the test routes, creates the server and
 * runs serve() on another thread; a test then writes request bytes through Client and compares
 * what comes back. Two latches control the /blocked route: a test waits on entered_ to know that
 * the handler is running, and counts released_ down to let it finish. Streams and other slow work
 * are held open in a similar way, by clients that stop reading or slots that are kept.
 */
#include "platform/web/server.h"

#include <future>
#include <latch>
#include <random>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>

#include "platform/errors.h"
#include "platform/os/files.h"
#include "platform/threads/memory_budget.h"
#include "platform/threads/slow_handlers.h"
#include "platform/web/router.h"
#include "platform/web/send_file.h"
#include "tests/unit/support/temporary_folder.h"

namespace tavrinox::web {
namespace {

using namespace std::chrono_literals;
using testing::EndsWith;
using testing::HasSubstr;

// A blocking connection that sends bytes exactly as given, so that a test can send half a head or
// several requests at once.
class Client {
public:
    Client(int port, const std::string& bytes)
        : stream_("127.0.0.1", std::to_string(port))
    {
        // Set once, so this is one deadline for all later reads and writes together. A server that
        // hangs makes the test fail instead of blocking it for good.
        stream_.expires_after(30s);
        stream_ << bytes << std::flush;
    }

    // False once the server has closed the connection.
    bool write(const std::string& bytes)
    {
        stream_ << bytes << std::flush;
        return static_cast<bool>(stream_);
    }

    // Waits for the next line, which keeps its "\r" as getline removes only "\n". Tests also use
    // it to wait until an answer has begun.
    std::string read_line()
    {
        std::string line;
        std::getline(stream_, line);
        return line;
    }

    // Everything up to the server's closing of the connection.
    std::string read_all()
    {
        // The iterator stops at any error, so without the check below a timeout would look like a
        // close by the server.
        std::string received(std::istreambuf_iterator<char>(stream_), {});
        EXPECT_NE(stream_.error(), boost::asio::error::timed_out);
        return received;
    }

private:
    boost::asio::ip::tcp::iostream stream_;
};

std::string get(const std::string& path)
{
    // An HTTP/1.0 request that does not ask for keep-alive has the connection closed after its
    // answer, which is what lets read_all() return.
    return "GET " + path + " HTTP/1.0\r\n\r\n";
}

// Random bytes of an odd size, larger than a piece that the kernel is given at once.
std::string file_content()
{
    std::string bytes((std::size_t{3} << 20) + 12345, '\0');
    // The fixed seed gives the same bytes at each call, so a test can compare an answer with the
    // file that start() wrote.
    std::mt19937 random(7);
    for (char& byte : bytes)
        byte = static_cast<char>(random());
    return bytes;
}

// The bodies of the answers of one connection, one after another, each as long as its Content-Length says.
std::vector<std::string> bodies(const std::string& answers)
{
    std::vector<std::string> result;
    for (std::size_t at = 0; at < answers.size();) {
        const std::size_t head_end = answers.find("\r\n\r\n", at);
        // A missing length gives npos, and one found beyond this head belongs to a later answer;
        // both are greater than head_end and end the loop. The 16 below is the length of
        // "Content-Length: ".
        const std::size_t length_at = answers.find("Content-Length: ", at);
        if (head_end == std::string::npos || length_at > head_end)
            break;
        const std::size_t length = std::stoul(answers.substr(length_at + 16));
        result.push_back(answers.substr(head_end + 4, length));
        at = head_end + 4 + length;
    }
    return result;
}

class ServerTest : public testing::Test {
protected:
    // Must come first in a test, since server_ is empty until then. The host in the options is
    // overwritten.
    void start(ServerOptions options)
    {
        RouteGroup group("test");
        group.route({"GET", "POST"}, "/quick", "quick", [](Request&) { return text_response("quick"); });
        // Takes the default body from a caller that it names.
        group.post("/upload", "upload", [](Request&) { return text_response("quick"); }, {[](Request&) {
                       MemoryBudget::Task::set_owner("login:1");
                       // An empty optional is no answer, so the request goes on to the handler,
                       // which says "quick".
                       return std::optional<Response>();
                   }});
        // 32 MiB, far more than socket buffers usually take, so the answer cannot be fully sent
        // while the client does not read.
        group.get("/large", "large", [](Request&) { return text_response(std::string(32 << 20, 'x')); });
        group.get("/redirect", "redirect", [](Request& request) { return redirect(*request.arg("to")); });
        group.get("/flash", "flash", [](Request& request) {
            request.flash("hello");
            return Response();
        });
        group.get("/file", "file", [this](Request& request) {
            return send_file(request, os::Blob::open(folder_ / "file.bin"), {.mime_type = "application/octet-stream"});
        });
        // Three pieces, the third with a failure in its place when asked.
        group.get("/streamed", "streamed", [](Request& request) {
            const std::string failure = request.arg("fail").value_or("");
            return send_stream(
                [failure](BodyStream& out) {
                    // Thrown before the first write, when the status can still be changed to 500.
                    if (failure == "before")
                        throw RuntimeError("no piece");
                    out.write("first ");
                    out.write(std::string(1 << 20, 'x'));
                    if (failure == "after")
                        throw RuntimeError("no third piece");
                    out.write(" last");
                },
                {.mime_type = "application/zip", .download_name = "a.zip", .disposition = Disposition::attachment});
        });
        group.get("/stream-large", "stream_large", [](Request& request) {
            // The owner is what tells the streams of one login from those of another when their
            // number is limited.
            MemoryBudget::Task::set_owner("login:" + request.arg("login").value_or(""));
            return send_stream(
                [](BodyStream& out) {
                    for (int piece = 0; piece < 64; ++piece)
                        out.write(std::string(1 << 20, 'x'));
                },
                {.mime_type = "application/zip"});
        });
        group.get("/blocked", "blocked", [this](Request&) {
            // The latch has a count of one, so a test may request this route only once; a second
            // count_down() would go below zero.
            entered_.count_down();
            released_.wait();
            return text_response("released");
        });
        router_.mount(group);
        os::write_file_atomically(folder_ / "file.bin", file_content());
        options.listen.host = "127.0.0.1";
        // Created on the test's own thread, so that port() can be used as soon as start() returns,
        // whether or not serve() has begun.
        server_.emplace(router_, options);
        serving_ = std::async(std::launch::async, [this] { server_->serve(); });
    }

    void TearDown() override { server_->stop(); }

    Client send(const std::string& bytes) { return {server_->port(), bytes}; }

    TemporaryFolder folder_;
    std::latch entered_{1};
    std::latch released_{1};
    Router router_{[] { return "key"; }};
    std::optional<Server> server_;
    // Declared last and so destroyed first: the destructor of a future from std::async waits for
    // serve() to return, while the server and router that it uses still exist.
    std::future<void> serving_;
};

TEST_F(ServerTest, NeitherASlowHandlerNorAClientThatStopsReadingHoldsUpOthers)
{
    // One worker is held by /blocked, so /quick is answered only if the unread large answer does
    // not hold the other.
    start({.threads = 2});
    Client blocked = send(get("/blocked"));
    entered_.wait();
    Client not_reading = send(get("/large"));
    not_reading.read_line();

    EXPECT_THAT(send(get("/quick")).read_all(), EndsWith("quick"));
    released_.count_down();
    EXPECT_THAT(blocked.read_all(), EndsWith("released"));
}

TEST_F(ServerTest, StalledClientsTimeOutButSlowHandlersDoNot)
{
    start({.timeout = 500ms});
    Client blocked = send(get("/blocked"));
    entered_.wait();
    // One client sends nothing, one lacks the blank line after its head, and one promises nine
    // bytes but sends three. Each must be closed without a byte in answer.
    Client silent = send("");
    Client half_head = send("GET /quick HTTP/1.0\r\n");
    Client half_body = send("POST /quick HTTP/1.0\r\nContent-Length: 9\r\n\r\nabc");

    EXPECT_EQ(silent.read_all() + half_head.read_all() + half_body.read_all(), "");
    // By now the blocked request has waited longer than the timeout that closed the others, and it
    // still gets its answer.
    released_.count_down();
    EXPECT_THAT(blocked.read_all(), EndsWith("released"));
}

TEST_F(ServerTest, ABodyThatFallsBehindTheRateOfAnUploadIsClosedWhileOneThatComesInPiecesIsAnswered)
{
    start({.timeout = 1s});
    // The rates are 5 bytes a second over 10 s, about 21 KB a second over 8 s, and about 213 KiB a
    // second over 3 s. Each pause is shorter than the timeout of 1 s, so only the rate of the
    // whole body tells the cases apart.
    struct Case {
        std::size_t piece_size;
        std::chrono::milliseconds pause;
        std::size_t pieces;
        bool is_answered;
    };
    // The closed ones would last long enough for the connection to be seen as late, which happens once a second.
    for (const auto& [piece_size, pause, pieces, is_answered] : {
             // Each byte comes well within the time for a piece, but the body as a whole makes no progress.
             Case{1, 200ms, 50, false},
             // More than a few KiB in every stretch of the time for a piece, yet far slower than any upload.
             Case{17000, 800ms, 10, false},
             Case{128 << 10, 600ms, 5, true},
         }) {
        Client client =
            send("POST /upload HTTP/1.0\r\nContent-Length: " + std::to_string(pieces * piece_size) + "\r\n\r\n");
        const std::string piece(piece_size, 'y');
        // Stops early once the server has closed the connection, as further pieces would go
        // nowhere.
        for (std::size_t count = 0; count < pieces && client.write(piece); ++count)
            std::this_thread::sleep_for(pause);
        EXPECT_EQ(client.read_all().ends_with("quick"), is_answered) << piece_size << " bytes each " << pause;
    }
}

TEST_F(ServerTest, StopLetsARunningRequestFinish)
{
    start({});
    // HTTP/1.1 keeps the connection open after the answer, which makes this client idle when the
    // server stops.
    Client idle = send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n");
    idle.read_line();
    Client blocked = send(get("/blocked"));
    entered_.wait();

    server_->stop();
    // Returns only when the server closes the idle connection, which must happen while the other
    // handler is still waiting.
    idle.read_all();
    released_.count_down();
    EXPECT_THAT(blocked.read_all(), EndsWith("released"));
}

TEST_F(ServerTest, StopCutsOffAStuckRequestAndFreesThePort)
{
    start({});
    const ServerOptions same_port{.listen = {.host = "127.0.0.1", .port = server_->port()}};
    EXPECT_THROW(Server(router_, same_port), AddressInUseError);
    Client blocked = send(get("/blocked"));
    entered_.wait();

    server_->stop();
    // Waits until serve() has given up on the stuck handler, and rethrows what it may have thrown.
    // The port is tried again only after that.
    serving_.get();
    EXPECT_EQ(blocked.read_all(), "");
    EXPECT_NO_THROW(Server(router_, same_port));
    // The handler still waits on this latch, so it has to be let go before the fixture is
    // destroyed.
    released_.count_down();
}

TEST_F(ServerTest, TheSessionCookieIsHiddenFromScriptsAndOtherSites)
{
    start({});
    // The line break in the expected text shows that no attribute follows SameSite.
    EXPECT_THAT(send(get("/flash")).read_all(), HasSubstr("; Path=/; HttpOnly; SameSite=Lax\r\n"));
}

TEST_F(ServerTest, AHeaderValueCannotAddAHeader)
{
    start({});
    // CR and LF each become a space, so "Evil:1" stays inside the value of Location.
    EXPECT_THAT(send(get("/redirect?to=x%0D%0AEvil:1")).read_all(), HasSubstr("Location: x  Evil:1\r\n"));
}

// Without TLS the kernel sends a file; the connection goes on after it, and a part of it is the part asked for.
TEST_F(ServerTest, AFileArrivesAsStoredWholeOrInPartAndTheConnectionGoesOn)
{
    start({});
    // The range below starts six bytes before 1 MiB, so the part crosses that boundary. All three
    // requests are written at once, and only the last asks for a close, which ends read_all().
    const std::string content = file_content();
    const std::string answers = send("GET /file HTTP/1.1\r\nHost: h\r\n\r\n"
                                     "GET /file HTTP/1.1\r\nHost: h\r\nRange: bytes=1048570-\r\n\r\n"
                                     "GET /quick HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
                                    .read_all();
    EXPECT_THAT(answers, HasSubstr("HTTP/1.1 206 "));
    const std::vector<std::string> expected{content, content.substr(1048570), "quick"};
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of random bytes.
    EXPECT_TRUE(bodies(answers) == expected);
}

// The body of a chunked answer, and whether its last chunk came.
std::pair<std::string, bool> unchunked(const std::string& answer)
{
    std::string body;
    std::size_t at = answer.find("\r\n\r\n") + 4;
    while (at < answer.size()) {
        const std::size_t line_end = answer.find("\r\n", at);
        if (line_end == std::string::npos)
            break;
        // Sizes are hexadecimal. For "5\r\nhello\r\n0\r\n\r\n" the result is "hello" and true; cut
        // off after "hello", the position passes the end and the result is "hello" and false.
        const std::size_t size = std::stoul(answer.substr(at, line_end - at), nullptr, 16);
        if (size == 0)
            return {body, answer.compare(line_end, 4, "\r\n\r\n") == 0};
        body += answer.substr(line_end + 2, size);
        at = line_end + 2 + size + 2;
    }
    return {body, false};
}

TEST_F(ServerTest, AStreamedBodyEndsWithItsLastChunkOnlyWhenItIsWhole)
{
    start({});
    const std::string middle(1 << 20, 'x');
    const std::string whole = send("GET /streamed HTTP/1.1\r\nHost: h\r\n\r\n"
                                   "GET /quick HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
                                  .read_all();
    EXPECT_THAT(whole, HasSubstr("Transfer-Encoding: chunked\r\n"));
    EXPECT_THAT(whole, HasSubstr("Content-Disposition: attachment; filename=a.zip\r\n"));
    // Reading stops at the chunk of size zero, so the answer to /quick behind it is not taken for
    // a part of the body.
    EXPECT_EQ(unchunked(whole), std::pair("first " + middle + " last", true));
    EXPECT_THAT(whole, EndsWith("quick")) << "the connection goes on";

    // A failure once bytes have gone out can only break the connection off.
    const std::string broken = send("GET /streamed?fail=after HTTP/1.1\r\nHost: h\r\n\r\n").read_all();
    EXPECT_THAT(broken, HasSubstr("HTTP/1.1 200 "));
    EXPECT_EQ(unchunked(broken), std::pair("first " + middle, false));

    // Before them, it is answered like any failure.
    EXPECT_THAT(send("GET /streamed?fail=before HTTP/1.1\r\nHost: h\r\n\r\n").read_line(), HasSubstr(" 500 "));
    const std::string head = send("HEAD /streamed HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n").read_all();
    EXPECT_THAT(head, HasSubstr("HTTP/1.1 200 "));
    EXPECT_THAT(head, EndsWith("\r\n\r\n"));
}

TEST_F(ServerTest, ReadersOfStreamedBodiesLeaveWorkersForOthersAndOneLoginsForTheOtherLogins)
{
    // Half the workers for all streams, a quarter for one login's.
    start({.threads = 8});
    // Keeps the connections open, because a client that is destroyed would give up its stream and
    // free a place.
    std::vector<Client> not_reading;
    const auto stream = [&](const std::string& login) {
        not_reading.push_back(send(get("/stream-large?login=" + login)));
        return not_reading.back().read_line();
    };
    // With eight workers, four may stream and two may do so for one login. The third "a" fails on
    // its login's limit; "b" and "c" bring the total to four, so "d" is refused although it has no
    // stream yet.
    EXPECT_THAT(stream("a"), HasSubstr(" 200 "));
    EXPECT_THAT(stream("a"), HasSubstr(" 200 "));
    EXPECT_THAT(stream("a"), HasSubstr(" 503 "));
    EXPECT_THAT(stream("b"), HasSubstr(" 200 "));
    EXPECT_THAT(stream("c"), HasSubstr(" 200 "));
    EXPECT_THAT(stream("d"), HasSubstr(" 503 "));
    EXPECT_THAT(send(get("/quick")).read_all(), EndsWith("quick"));
}

TEST_F(ServerTest, StreamsAndOtherSlowWorkTogetherLeaveAQuarterOfTheWorkers)
{
    start({.threads = 8});
    // As archives that hang would hold them.
    std::vector<SlowHandlers::Slot> archive_calls;
    // Six of the eight workers may do slow work. These five slots and the one stream below fill
    // them, so the next stream and the next try_take() get nothing until a slot is given back. The
    // slots belong to the whole process and are returned when the vector goes.
    for (int call = 0; call < 5; ++call)
        archive_calls.push_back(*SlowHandlers::of_process().try_take());
    Client reading = send(get("/stream-large?login=a"));
    EXPECT_THAT(reading.read_line(), HasSubstr(" 200 "));
    EXPECT_THAT(send(get("/stream-large?login=b")).read_line(), HasSubstr(" 503 "));
    EXPECT_FALSE(SlowHandlers::of_process().try_take());
    archive_calls.pop_back();
    EXPECT_TRUE(SlowHandlers::of_process().try_take());
}

} // namespace
} // namespace tavrinox::web
