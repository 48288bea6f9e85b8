/*
 * Connects to a running WebSocketServer over raw TCP, does the upgrade and the framing by hand,
 * and checks when the server closes or refuses a connection. RawClient completes the upgrade in
 * its constructor, so status() is known before any frame is exchanged. Echo replies to binary
 * messages only, which lets a test see that a connection is still served. The server listens on
 * all addresses, and clients choose their source address within the loopback, so one machine can
 * stand for several.
 */
#include "platform/web/websocket_server.h"

#include <limits>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace tavrinox::web {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

constexpr unsigned char binary_frame = 0x2;
constexpr unsigned char text_frame = 0x1;
constexpr unsigned char ping_frame = 0x9;

// A client that speaks just enough WebSocket, from any address of the loopback.
class RawClient {
public:
    RawClient(int port, const std::string& source = "127.0.0.1", const std::string& origin = "http://page")
    {
        ip::tcp::socket socket(context_);
        socket.open(ip::tcp::v4());
        // Port 0 lets the system pick one; the address is what the server counts connections by.
        socket.bind({ip::make_address(source), 0});
        socket.connect({ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
        stream_.emplace(std::move(socket));
        stream_->expires_after(20s);
        *stream_ << "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: "
                 << origin << "\r\n\r\n"
                 << std::flush;
        // Reads up to the blank line that ends the head, which getline leaves as "\r". What
        // follows in the stream is then the first frame.
        for (std::string line; std::getline(*stream_, line) && line != "\r";) {
            if (status_.empty())
                status_ = line;
        }
    }

    // The answer's status line, empty when the server closed the connection without one.
    const std::string& status() const { return status_; }

    // A short frame, masked with zeros, which leaves it as it is.
    void send(unsigned char kind, const std::string& payload)
    {
        *stream_ << static_cast<char>(0x80 | kind) << static_cast<char>(0x80 | payload.size()) << std::string(4, '\0')
                 << payload << std::flush;
    }

    // The payload of the next frame from the server, which sends short frames only.
    std::string receive()
    {
        // The low seven bits of the second byte are the length. That holds up to 125, as 126 and
        // 127 announce a longer form, which neither send() nor this method handles. A read that is
        // cut short, even by the deadline, gives "(closed)".
        std::string head(2, '\0');
        stream_->read(head.data(), 2);
        std::string payload(static_cast<unsigned char>(head[1]) & 0x7F, '\0');
        stream_->read(payload.data(), static_cast<std::streamsize>(payload.size()));
        return *stream_ ? payload : "(closed)";
    }

    // Whether the server has closed the connection, read to its end, within the stream's time.
    bool is_closed()
    {
        stream_->ignore(std::numeric_limits<std::streamsize>::max());
        return stream_->error() != boost::asio::error::timed_out;
    }

private:
    // Declared before the stream, whose socket refers to it, so that it is destroyed after it.
    boost::asio::io_context context_;
    std::optional<ip::tcp::iostream> stream_;
    std::string status_;
};

class Echo final : public WebSocketHandler {
public:
    std::optional<std::string> on_message(MessageKind kind, std::string_view message) override
    {
        if (kind == MessageKind::text)
            return std::nullopt;
        return "heard " + std::string(message);
    }
};

class WebSocketServerTest : public testing::Test {
protected:
    void start(WebSocketOptions options)
    {
        // Both fields must be set before the options are moved into the server.
        options.listen.host = "0.0.0.0";
        options.make_handler = [] { return std::make_unique<Echo>(); };
        server_.emplace(std::move(options));
        server_->start();
    }

    RawClient connect(const std::string& source = "127.0.0.1", const std::string& origin = "http://page")
    {
        // Built directly in the caller's variable, since the io_context inside can be neither
        // copied nor moved.
        return {server_->port(), source, origin};
    }

    std::optional<WebSocketServer> server_;
};

TEST_F(WebSocketServerTest, AClientThatSendsNoBinaryMessageIsClosedWhateverElseItSends)
{
    start({.quiet_timeout = 1s});
    RawClient chatty = connect();
    RawClient talker = connect();
    // Ten rounds of 300 ms last at least 3 s, three times the quiet timeout. The talker's binary
    // messages come well within it, while the pings and texts of the other client must not count.
    for (int round = 0; round < 10; ++round) {
        chatty.send(ping_frame, "");
        chatty.send(text_frame, "hallo");
        talker.send(binary_frame, std::to_string(round));
        EXPECT_EQ(talker.receive(), "heard " + std::to_string(round));
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_TRUE(chatty.is_closed());
    talker.send(binary_frame, "still");
    EXPECT_EQ(talker.receive(), "heard still");
}

TEST_F(WebSocketServerTest, ConnectionsAreBoundedInAllAndPerAddressAndJudgedByTheirUpgrade)
{
    start({.most_connections = 3, .most_connections_per_address = 2, .admit = [](const Request& upgrade) {
               return upgrade.header("Origin") == "http://page" ? Admission::take : Admission::refuse;
           }});
    // These clients stay in scope to the end, so their connections go on counting. The first two
    // use up what one address may have, and the third is closed without a status line.
    RawClient first = connect("127.0.0.1");
    RawClient second = connect("127.0.0.1");
    RawClient beyond_address = connect("127.0.0.1");
    EXPECT_EQ(first.status().substr(0, 12), "HTTP/1.1 101");
    EXPECT_EQ(second.status().substr(0, 12), "HTTP/1.1 101");
    EXPECT_EQ(beyond_address.status(), "");
    // A refused upgrade counts until the server has closed it, which takes it two seconds at most.
    RawClient refused = connect("127.0.0.2", "null");
    EXPECT_EQ(refused.status().substr(0, 12), "HTTP/1.1 403");
    // The fourth at once where three are allowed: two from the first address and the refused one.
    // Its own address has none yet, so only the total can turn it away.
    RawClient beyond_all = connect("127.0.0.3");
    EXPECT_EQ(beyond_all.status(), "");
}

} // namespace
} // namespace tavrinox::web
