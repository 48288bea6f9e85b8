/*
 * Runs a server on a free loopback port and records what clients send. One thread accepts
 * connections and gives each its own thread, which reads a request, stores it, asks the script for
 * the reply and sends it, until the script returns nothing or the connection fails. One mutex
 * guards what these threads share with the test. The destructor raises stopping_, wakes the
 * waiting threads and joins them all, so a script that holds its answer back has to do so through
 * stall().
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "platform/text/strings.h"

namespace tavrinox {

// A plain HTTP/1.1 server on loopback whose answers a test writes byte for byte, so that it can also
// stall, break off or send nonsense. It keeps every connection open until the client closes it.
class ScriptedHttpServer {
public:
    struct Received {
        std::string method;
        std::string target;
        std::map<std::string, std::string> headers; // Names in lower case.
        std::string body;
        int connection = 0;

        bool has_header(const std::string& name) const { return headers.contains(name); }
    };
    // The bytes to send back. Empty closes the connection without an answer.
    using Script = std::function<std::string(const Received&)>;

    explicit ScriptedHttpServer(Script script)
        : script_(std::move(script))
    {
        acceptor_.open(boost::asio::ip::tcp::v4());
        acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        // Started last, when all members exist, among them the mutex, which is declared after the
        // thread. Clients can connect as soon as the constructor returns, since the port is
        // already listening.
        accepting_ = std::thread([this] { accept(); });
    }

    ~ScriptedHttpServer()
    {
        {
            const std::scoped_lock lock(mutex_);
            stopping_ = true;
            for (const auto& socket : sockets_) {
                boost::system::error_code ignored;
                // Ends a read or write that blocks a connection's thread. The lock is given up
                // before the joins, since those threads need it to finish.
                socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
            }
        }
        released_.notify_all();
        boost::system::error_code ignored;
        boost::asio::ip::tcp::socket wake(context_);
        // accept() blocks until a client comes, so this connection wakes it to see stopping_.
        wake.connect(acceptor_.local_endpoint(), ignored);
        // Joined first, as this thread adds to connections_, which must not change during the
        // loop.
        accepting_.join();
        for (std::thread& thread : connections_)
            thread.join();
    }

    int port() const { return acceptor_.local_endpoint().port(); }
    std::string url(const std::string& target = "") const
    {
        return "http://127.0.0.1:" + std::to_string(port()) + target;
    }

    std::vector<Received> received() const
    {
        const std::scoped_lock lock(mutex_);
        return received_;
    }
    // Counts closed connections too, since sockets_ only grows.
    int connections() const
    {
        const std::scoped_lock lock(mutex_);
        return static_cast<int>(sockets_.size());
    }

    // Answers from now on send their first `at_once` bytes at once and then one byte every `gap`, until the server
    // ends.
    void trickle_after(std::size_t at_once, std::chrono::milliseconds gap)
    {
        const std::scoped_lock lock(mutex_);
        trickle_at_once_ = at_once;
        trickle_gap_ = gap;
    }

    // For a script: holds the answer back until the server ends.
    void stall()
    {
        std::unique_lock lock(mutex_);
        // The wait gives the mutex up, so other connections go on. It returns at once if the
        // server is already ending.
        released_.wait(lock, [this] { return stopping_; });
    }

    static std::string answer(int status, const std::string& body,
                              const std::vector<std::string>& headers = {"Content-Type: text/plain"})
    {
        std::string bytes = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
        for (const std::string& header : headers)
            bytes += header + "\r\n";
        return bytes + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

private:
    void accept()
    {
        for (;;) {
            auto socket = std::make_shared<boost::asio::ip::tcp::socket>(context_);
            boost::system::error_code error;
            acceptor_.accept(*socket, error);
            // Taken after accept(), so the wait for a client blocks nobody. Under this one lock
            // the socket either enters sockets_ before the destructor shuts them down, or
            // stopping_ is seen and it is dropped.
            const std::scoped_lock lock(mutex_);
            if (stopping_ || error)
                return;
            sockets_.push_back(socket);
            const int number = static_cast<int>(sockets_.size());
            connections_.emplace_back([this, socket, number] {
                converse(*socket, number);
                // The lock keeps this shutdown apart from the destructor's on the same socket.
                const std::scoped_lock closing(mutex_);
                boost::system::error_code ignored;
                socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
            });
        }
    }

    void converse(boost::asio::ip::tcp::socket& socket, int number)
    {
        boost::asio::streambuf buffer;
        boost::system::error_code error;
        for (;;) {
            // May read past the blank line into the body or the next request. head_size ends with
            // that line, and consume() leaves the rest in the buffer.
            const std::size_t head_size = boost::asio::read_until(socket, buffer, "\r\n\r\n", error);
            if (error)
                return;
            std::string head(boost::asio::buffers_begin(buffer.data()),
                             boost::asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(head_size));
            buffer.consume(head_size);
            Received request{.connection = number};
            const auto lines = text::split(head, "\r\n");
            const auto start = text::split(lines.front(), " ");
            request.method = start.at(0);
            request.target = start.size() > 1 ? start[1] : "";
            for (std::size_t i = 1; i < lines.size(); ++i)
                if (const auto parts = text::split_once(lines[i], ":"))
                    request.headers[text::ascii_lower(parts->first)] = text::trim(parts->second, " ");
            const std::size_t length =
                request.headers.contains("content-length") ? std::stoul(request.headers["content-length"]) : 0;
            // Reads only what is missing: with a length of 10 and 4 bytes already buffered, 6
            // more.
            if (buffer.size() < length)
                boost::asio::read(socket, buffer, boost::asio::transfer_exactly(length - buffer.size()), error);
            if (error)
                return;
            request.body.assign(boost::asio::buffers_begin(buffer.data()),
                                boost::asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(length));
            buffer.consume(length);
            {
                // Stored before the script runs, so a test sees a request whose answer stalls. The
                // script itself runs unlocked, because stall() and received() take the same mutex.
                const std::scoped_lock lock(mutex_);
                received_.push_back(request);
            }
            const std::string reply = script_(request);
            if (reply.empty())
                return;
            if (!send(socket, reply))
                return;
        }
    }

    bool send(boost::asio::ip::tcp::socket& socket, std::string_view reply)
    {
        std::size_t at_once = 0;
        std::chrono::milliseconds gap{};
        {
            const std::scoped_lock lock(mutex_);
            // A gap of zero means no trickling: all goes out at once. With 10 bytes at once and a
            // reply of 14, the loop below sends the last 4 singly, waiting one gap before each.
            at_once = trickle_gap_.count() > 0 ? std::min(trickle_at_once_, reply.size()) : reply.size();
            gap = trickle_gap_;
        }
        boost::system::error_code error;
        boost::asio::write(socket, boost::asio::buffer(reply.substr(0, at_once)), error);
        for (std::size_t sent = at_once; sent < reply.size() && !error; ++sent) {
            std::unique_lock lock(mutex_);
            if (released_.wait_for(lock, gap, [this] { return stopping_; }))
                return false;
            lock.unlock();
            boost::asio::write(socket, boost::asio::buffer(reply.substr(sent, 1)), error);
        }
        return !error;
    }

    Script script_;
    // Declared before the acceptor and the sockets, which refer to it and so must be destroyed
    // first.
    boost::asio::io_context context_;
    boost::asio::ip::tcp::acceptor acceptor_{context_};
    std::thread accepting_;

    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool stopping_ = false;
    std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
    std::vector<std::thread> connections_;
    std::vector<Received> received_;
    std::size_t trickle_at_once_ = 0;
    std::chrono::milliseconds trickle_gap_{};
};

} // namespace tavrinox
