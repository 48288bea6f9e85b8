// An HTTP(S) client for the archives that are reached over the network. Thread-safe: one client serves any
// number of threads at once, each request on a connection of its own, and connections are kept open for the
// next request.
//
// Secrets (the default headers and the basic-auth login) go only to one origin, the scheme, host and port of
// `HttpClientOptions::trusted_origin`. Redirects are followed here rather than by libcurl, so that a redirect
// to another origin carries none of them.
//
// Transport failures throw HttpError, a request that runs out of its time HttpTimeoutError; a successful answer
// larger than the limit throws AnswerTooLargeError. An answer with an error status is a normal answer;
// HttpResponse::raise_for_status turns it into an HttpStatusError. No answer is held in memory beyond the limits
// of HttpClientOptions, however much the peer sends, nor waited for beyond its time-out, however slowly it comes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/os/blob.h"

namespace tavrinox::net {

using HttpHeader = std::pair<std::string, std::string>;
// In the order in which they are sent.
using QueryParameters = std::vector<std::pair<std::string, std::string>>;

// The request never reached an answer: a bad URL, no connection, TLS refused, a time-out, a broken answer.
class HttpError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// The peer did not answer within the time-out: it did not connect, stalled, or sent too slowly.
class HttpTimeoutError : public HttpError {
public:
    using HttpError::HttpError;
};

// The answer's status lies from 400 to 599. The text names the status, whether it is a client or a server error,
// the reason phrase that the answer gave, and the URL without its query.
class HttpStatusError : public HttpError {
public:
    HttpStatusError(int status, std::string_view reason, std::string url);
    int status() const { return status_; }
    // Where the answer came from, after redirects.
    const std::string& url() const { return url_; }

private:
    int status_;
    std::string url_;
};

// A final answer's body grew beyond what its caller takes.
class AnswerTooLargeError : public DataError {
public:
    using DataError::DataError;
};

enum class HttpMethod { get, head, post, put };

enum class TlsVerification {
    system, // the machine's trusted authorities
    off,
    pinned, // only the authorities of HttpClientOptions::ca_file or ca_pem, never the machine's
};

struct BasicAuth {
    std::string username;
    std::string password;
};

struct HttpClientOptions {
    // Bounds a request as a whole, from connecting to the end of the answer's headers, redirects included, and the
    // body too of an answer that send() holds in memory: a peer that trickles is cut off as one that is silent.
    // The body of a download, which may be far larger, may take longer, as long as the peer never stalls for this
    // long. At least one second.
    std::chrono::seconds timeout{30};
    TlsVerification verification = TlsVerification::system;
    // For TlsVerification::pinned: a PEM file, or else the PEM text itself.
    std::filesystem::path ca_file{};
    std::string ca_pem{};
    // Sent with every request to the trusted origin.
    std::vector<HttpHeader> headers{};
    std::optional<BasicAuth> basic_auth{};
    // A URL whose scheme, host and port receive `headers` and `basic_auth`. Empty: the origin of each
    // request's own URL, so that a redirect elsewhere drops them.
    std::string trusted_origin{};
    int max_redirects = 10;
    // The largest successful answer that is held in memory, as send() holds it.
    std::uint64_t max_body_size = std::uint64_t{32} << 20;
    // How much of an answer with a status outside 200 to 299 is kept: enough for its message. The rest is not
    // read; the connection is dropped instead.
    std::uint64_t max_error_body_size = std::uint64_t{64} << 10;
    // How many idle connections are kept for later requests.
    int max_idle_connections = 8;
};

struct HttpRequest {
    HttpMethod method = HttpMethod::get;
    std::string url;
    // Appended to `url` in form encoding.
    QueryParameters query{};
    // For this request alone; they follow redirects, so no secrets here.
    std::vector<HttpHeader> headers{};
    std::string body{};
    // Sent as Content-Type when not empty. Dropped, with the body, when a redirect turns the method to GET.
    std::string content_type{};
};

struct HttpResponse {
    int status = 0;
    // The reason phrase of the status line; empty where there is none, as in HTTP/2.
    std::string reason;
    // The URL that answered, after redirects.
    std::string url;
    // Names in lower case, in the order received.
    std::vector<HttpHeader> headers;
    // That of an error status only up to HttpClientOptions::max_error_body_size.
    std::string body;

    // The first header of that name, in any letter case.
    std::optional<std::string> header(std::string_view name) const;
    bool is_error() const { return status >= 400 && status <= 599; }
    // Throws HttpStatusError for an error status.
    void raise_for_status() const;
};

// An answer whose body, when its status is from 200 to 299, is in `content` instead of `response.body`.
struct SpooledResponse {
    HttpResponse response;
    os::Blob content;
};

// Receives an answer's body piece by piece. May throw to abort the transfer.
using BodySink = std::function<void(std::string_view piece)>;

class HttpClient {
public:
    // Throws ValueError for options that cannot work, such as pinning without a CA.
    explicit HttpClient(HttpClientOptions options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const HttpClientOptions& options() const { return options_; }

    // The whole answer in memory; AnswerTooLargeError for a successful one beyond `max_body_size`, which is
    // refused as soon as its declared length or the bytes received exceed it.
    HttpResponse send(const HttpRequest& request);

    // A final answer with a status from 200 to 299 goes to `sink` as it arrives and leaves `body` empty;
    // the body of any other answer is held in `body`, up to `max_error_body_size`.
    HttpResponse download(const HttpRequest& request, const BodySink& sink);

    // A final answer with a status from 200 to 299 is kept in memory while it is small and in a temporary file
    // beyond that; the transfer ends with AnswerTooLargeError once it exceeds `max_size`. Other answers as send().
    SpooledResponse download_spooled(const HttpRequest& request, std::uint64_t max_size);

    // Drops the idle connections. Requests that are running finish, and so may later ones.
    void close();

    // How many connections have been opened so far; for checking that they are reused.
    std::uint64_t connections_opened() const;

private:
    struct Pool;
    HttpResponse perform(const HttpRequest& request, const BodySink* sink);

    const HttpClientOptions options_;
    std::unique_ptr<Pool> pool_;
};

// "name=value&..." in the form encoding of HTML: UTF-8, percent-encoded, a space as "+".
std::string form_encode(const QueryParameters& parameters);

// "scheme://host:port" in lower case with the port spelled out; empty for a URL without scheme or host.
std::string origin_of(const std::string& url);

// The host of an absolute URL as written, without user, port or path; an IPv6 address keeps its brackets. Empty for
// a text without "://".
std::string host_of(std::string_view url);

// Whether the host names this machine by a literal loopback address or as "localhost": a name like
// "127.example.org" can lead anywhere.
bool is_loopback_host(std::string_view host);

} // namespace tavrinox::net
