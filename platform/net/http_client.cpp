/*
 * Sends HTTP requests through pooled libcurl handles and follows redirects itself, with one
 * transfer for each hop. send() holds the answer in memory, download() hands a successful body to
 * a sink, and download_spooled() supplies a sink that writes to a spool; all three end in
 * perform(). During a transfer, libcurl's callbacks fill a Transfer, whose flags tell perform()
 * afterwards why it ended. Idle handles are shared between calls under the pool's mutex.
 * origin_of() decides which hops get the client's own headers and login.
 */
#include "platform/net/http_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/net/curl_handle.h"
#include "platform/os/file.h"
#include "platform/os/spool.h"
#include "platform/text/encoding.h"
#include "platform/text/numbers.h"
#include "platform/text/strings.h"

namespace tavrinox::net {

namespace {

// What error texts show of a URL: the query may carry a patient's name.
std::string without_query(std::string_view url)
{
    return std::string(url.substr(0, url.find_first_of("?#")));
}

bool has_http_scheme(std::string_view url)
{
    // Eight characters are enough for the longer of the two prefixes.
    const std::string lowered = text::ascii_lower(url.substr(0, 8));
    return lowered.starts_with("http://") || lowered.starts_with("https://");
}

std::string with_query(const std::string& url, const QueryParameters& query)
{
    if (query.empty())
        return url;
    // A URL that already has a query is extended: one ending in "?a=1" goes on with "&b=2".
    return url + (url.find('?') == std::string::npos ? "?" : "&") + form_encode(query);
}

bool is_redirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// `location` resolved against `url`, as libcurl resolves it; empty when it cannot be.
std::string resolved_location(const std::string& url, const std::string& location)
{
    // Setting a relative URL on a handle that already holds one resolves it against that: "c"
    // against the path /a/b gives /a/c.
    const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    char* value = nullptr;
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK
        || curl_url_set(parsed.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK
        || curl_url_get(parsed.get(), CURLUPART_URL, &value, 0) != CURLUE_OK || !value)
        return {};
    std::string resolved = value;
    curl_free(value);
    return resolved;
}

using Clock = std::chrono::steady_clock;

// One transfer's answer as libcurl hands it over.
struct Transfer {
    // The options are only referred to, and libcurl gets a pointer to the Transfer itself, so both
    // must outlive the hop.
    const HttpClientOptions& options;
    const BodySink* sink;
    // By when a download's final answer must have sent its headers.
    Clock::time_point deadline;
    HttpResponse response{};
    bool headers_complete = false;
    bool timed_out = false;
    std::exception_ptr sink_error{};
    bool too_large = false;
    // An error's body reached its bound, and the transfer was ended there on purpose.
    bool cut_short = false;

    // Bodies of redirects and errors fail this test and are collected in the response, so a sink
    // receives only the content of a 2xx answer.
    bool is_success() const { return response.status >= 200 && response.status <= 299; }
    bool goes_to_sink() const { return sink && is_success(); }
};

AnswerTooLargeError too_large_answer(std::string_view url, std::uint64_t max_size)
{
    return AnswerTooLargeError(
        fmt::format("Die Antwort von {} ist größer als {} Bytes.", without_query(url), max_size));
}

// What the answer declares as its length; nothing when it declares none.
std::optional<std::uint64_t> declared_length(const HttpResponse& response)
{
    // A length that is missing, unreadable or negative counts as not declared, which leaves the
    // limits to the bytes that really arrive.
    const auto header = response.header("content-length");
    const auto length = header ? text::parse_integer(*header) : std::nullopt;
    if (!length || *length < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(*length);
}

// libcurl calls this for each header line, including the blank one that ends a block. Returning
// anything but `size` would abort the transfer, so lines that make no sense are passed over.
std::size_t on_header(char* data, std::size_t, std::size_t size, void* context)
{
    auto& transfer = *static_cast<Transfer*>(context);
    std::string_view line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    // Interim answers such as "100 Continue" come first; each status line starts an answer afresh.
    if (line.empty() && transfer.response.status >= 200)
        transfer.headers_complete = true;
    if (line.starts_with("HTTP/")) {
        // Drops the headers of an interim answer, which would otherwise mix with those of the
        // final one.
        transfer.response.headers.clear();
        const auto pieces = text::split(line, " ");
        const auto status = pieces.size() > 1 ? text::parse_integer(pieces[1]) : std::nullopt;
        // "HTTP/1.1 404 Not Found" gives 404 here and "Not Found" as the reason below. An
        // unreadable or out-of-range status becomes 0, which is neither a success nor a redirect.
        transfer.response.status = status && *status >= 100 && *status <= 999 ? static_cast<int>(*status) : 0;
        const auto after_version = text::split_once(line, " ");
        const auto after_status = after_version ? text::split_once(after_version->second, " ") : std::nullopt;
        // A peer's bytes, which reach logs and pages.
        transfer.response.reason =
            after_status ? text::to_valid_utf8(text::trim(after_status->second, " \t")) : std::string{};
        return size;
    }
    if (const auto parts = text::split_once(line, ":"))
        transfer.response.headers.emplace_back(text::ascii_lower(text::trim(parts->first, " \t")),
                                               text::trim(parts->second, " \t"));
    return size;
}

// Sends each piece of the body one of three ways: to the sink, to a bounded error text, or to a
// body in memory with its own limit. Returning CURL_WRITEFUNC_ERROR ends the transfer, and the
// flag set just before tells perform() the reason.
std::size_t on_body(char* data, std::size_t, std::size_t size, void* context)
{
    auto& transfer = *static_cast<Transfer*>(context);
    const std::string_view piece(data, size);
    if (transfer.goes_to_sink()) {
        try {
            (*transfer.sink)(piece);
        } catch (...) {
            // An exception must not pass through libcurl's C code, so it is kept here and
            // perform() throws it again once the transfer has returned.
            transfer.sink_error = std::current_exception();
            return CURL_WRITEFUNC_ERROR;
        }
        return size;
    }
    std::string& body = transfer.response.body;
    if (!transfer.is_success()) {
        // An error's text serves for its message; a peer that sends more is not heard out.
        const std::uint64_t room = transfer.options.max_error_body_size - body.size();
        // The body never grows past its bound, so `room` cannot wrap below zero. With a bound of
        // 1000 and 900 bytes held, a piece of 300 adds 100 and ends the transfer; a piece of
        // exactly 100 still fits.
        if (size > room) {
            body.append(piece.substr(0, room));
            transfer.cut_short = true;
            return CURL_WRITEFUNC_ERROR;
        }
        body.append(piece);
        return size;
    }
    if (body.empty()) {
        // Refused before it is read when it says that it is too large, and held without regrowing when not.
        const auto length = declared_length(transfer.response);
        if (length && *length > transfer.options.max_body_size) {
            transfer.too_large = true;
            return CURL_WRITEFUNC_ERROR;
        }
        // The declared length has just been checked against max_body_size, so a peer cannot make
        // this reserve more than that.
        if (length)
            body.reserve(*length);
    }
    // Counts what really arrives, which covers answers that declare no length.
    if (body.size() + size > transfer.options.max_body_size) {
        transfer.too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    body.append(piece);
    return size;
}

// Ends a download whose final answer has not sent its headers by the deadline.
int on_progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto& transfer = *static_cast<Transfer*>(context);
    if (transfer.headers_complete || Clock::now() < transfer.deadline)
        return 0;
    // The non-zero return makes libcurl report an abort by the callback, not a timeout, so the
    // flag is needed to tell perform() what happened.
    transfer.timed_out = true;
    return 1;
}

long milliseconds_until(Clock::time_point deadline)
{
    // Once the deadline has passed this is zero or negative, and the result is then 1 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // To libcurl, 0 means no limit.
    return std::max(1L, static_cast<long>(left.count()));
}

void set_verification(CurlHandle& curl, const HttpClientOptions& options)
{
    // The handle was reset just before, so `system` can leave the defaults from CurlHandle in
    // place, and the other cases must be applied again for each hop.
    switch (options.verification) {
    case TlsVerification::system:
        return;
    case TlsVerification::off:
        curl.set(CURLOPT_SSL_VERIFYPEER, 0L);
        curl.set(CURLOPT_SSL_VERIFYHOST, 0L);
        return;
    case TlsVerification::pinned:
        // A CA file alone would still let the system's folder of authorities in.
        curl.set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        // Clears the flag for the system's own certificate store, which CurlHandle sets by default
        // and which would admit its authorities beside the pinned one.
        curl.set(CURLOPT_SSL_OPTIONS, 0L);
        if (!options.ca_file.empty()) {
            curl.set(CURLOPT_CAINFO, os::utf8_of(options.ca_file).c_str());
        } else {
            // Takes out a file that the defaults may have set from SSL_CERT_FILE.
            curl.set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
            // CURL_BLOB_COPY lets libcurl keep its own copy, so the local struct may go out of
            // scope. The cast is there only because the struct's field is not const; the data is
            // not written to.
            curl_blob blob{const_cast<char*>(options.ca_pem.data()), options.ca_pem.size(), CURL_BLOB_COPY};
            curl.set(CURLOPT_CAINFO_BLOB, &blob);
        }
        return;
    }
}

} // namespace

HttpStatusError::HttpStatusError(int status, std::string_view reason, std::string url)
    : HttpError(fmt::format("HTTP-Fehler {} ({}{}{}) von {}", status, status < 500 ? "Clientfehler" : "Serverfehler",
                            reason.empty() ? "" : ": ", reason, without_query(url)))
    , status_(status)
    , url_(std::move(url))
{
}

std::optional<std::string> HttpResponse::header(std::string_view name) const
{
    // When a header occurs more than once, the first one received is returned.
    for (const auto& [key, value] : headers)
        if (text::equals_ignoring_ascii_case(key, name))
            return value;
    return std::nullopt;
}

void HttpResponse::raise_for_status() const
{
    if (is_error())
        throw HttpStatusError(status, reason, url);
}

// Idle handles, kept for their open connections. A handle leaves the list while a request uses it,
// which keeps it to one thread at a time.
struct HttpClient::Pool {
    std::mutex mutex;
    std::vector<std::unique_ptr<CurlHandle>> idle;
    std::atomic<std::uint64_t> connections_opened{0};

    std::unique_ptr<CurlHandle> take()
    {
        {
            const std::scoped_lock lock(mutex);
            if (!idle.empty()) {
                // The handle returned last is taken first, as its connection is the likeliest to
                // be still open.
                auto handle = std::move(idle.back());
                idle.pop_back();
                return handle;
            }
        }
        // Made after the inner block has released the mutex, so that setting up a handle doesn't
        // hold up other threads.
        return std::make_unique<CurlHandle>();
    }

    void give_back(std::unique_ptr<CurlHandle> handle, int max_idle)
    {
        const std::scoped_lock lock(mutex);
        // A handle beyond the limit is destroyed together with its connections; a limit of 0 keeps
        // none.
        if (static_cast<int>(idle.size()) < max_idle)
            idle.push_back(std::move(handle));
    }
};

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options))
    , pool_(std::make_unique<Pool>())
{
    if (options_.verification == TlsVerification::pinned && options_.ca_file.empty() && options_.ca_pem.empty())
        throw ValueError("Für die Prüfung gegen eine eigene CA fehlt deren Zertifikat");
    // Without this check a mistyped origin would come out empty, and perform() would silently
    // leave out the client's headers and login on every request.
    if (!options_.trusted_origin.empty() && origin_of(options_.trusted_origin).empty())
        throw ValueError("Ungültige URL: " + without_query(options_.trusted_origin));
}

HttpClient::~HttpClient() = default;

HttpResponse HttpClient::send(const HttpRequest& request)
{
    return perform(request, nullptr);
}

HttpResponse HttpClient::download(const HttpRequest& request, const BodySink& sink)
{
    return perform(request, &sink);
}

SpooledResponse HttpClient::download_spooled(const HttpRequest& request, std::uint64_t max_size)
{
    os::Spool spool;
    std::uint64_t size = 0;
    SpooledResponse spooled;
    spooled.response = download(request, [&](std::string_view piece) {
        // Counted before the piece is stored, so the spool never holds more than max_size. The
        // exception travels through on_body() and perform() to the caller.
        size += piece.size();
        if (size > max_size)
            throw too_large_answer(request.url, max_size);
        spool.append(piece);
    });
    // Reached only when the transfer ended without an exception. For an error status the spool
    // stays empty, and the text is in response.body.
    spooled.content = spool.finish();
    return spooled;
}

void HttpClient::close()
{
    // Declared before the lock and so destroyed after it: the connections are closed with the
    // mutex already released. Handles in use are not affected and return to the pool later.
    std::vector<std::unique_ptr<CurlHandle>> dropped;
    const std::scoped_lock lock(pool_->mutex);
    dropped.swap(pool_->idle);
}

std::uint64_t HttpClient::connections_opened() const
{
    return pool_->connections_opened.load();
}

// Each round of the loop is one hop with a freshly reset handle. The URL, method, body and content
// type are copies because a redirect may change them for the next round.
HttpResponse HttpClient::perform(const HttpRequest& request, const BodySink* sink)
{
    std::string url = with_query(request.url, request.query);
    // Fixed before the first hop: without a configured origin, the origin of the original URL is
    // the trusted one, and redirects cannot move it.
    const std::string trusted_origin = origin_of(options_.trusted_origin.empty() ? url : options_.trusted_origin);
    HttpMethod method = request.method;
    std::string body = request.body;
    std::string content_type = request.content_type;

    const auto timeout = std::max(options_.timeout, std::chrono::seconds(1));
    // One deadline spans all redirects: with 30 s in total, a first hop that took 20 s leaves 10 s
    // for the next.
    const Clock::time_point deadline = Clock::now() + timeout;
    const auto timed_out = [&](const std::string& why) {
        return HttpTimeoutError(fmt::format("Anfrage an {} fehlgeschlagen: {}", without_query(url), why));
    };
    const std::string no_answer = fmt::format("keine Antwort innerhalb von {} s", timeout.count());

    // Goes back to the pool only with a complete answer; when an exception leaves the loop, the
    // handle is destroyed with its connections.
    std::unique_ptr<CurlHandle> curl = pool_->take();
    for (int redirects = 0;; ++redirects) {
        // Checked in each round, since the URL may come from a redirect.
        if (!has_http_scheme(url))
            throw HttpError("Ungültige URL: " + without_query(url));
        if (Clock::now() >= deadline)
            throw timed_out(no_answer);
        // Clears what the last hop or request set, its login included, while the connections stay
        // open for reuse.
        curl->reset();
        curl->set(CURLOPT_URL, url.c_str());
        curl->set(CURLOPT_PROTOCOLS_STR, "http,https");
        curl->set(CURLOPT_PROXY, "");
        curl->set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl->set(CURLOPT_TCP_KEEPALIVE, 1L);
        curl->set_timeout(timeout);
        // Replaces the whole-second limit that set_timeout() has just set, so that connecting gets
        // only what is left of the deadline.
        curl->set(CURLOPT_CONNECTTIMEOUT_MS, milliseconds_until(deadline));
        // An answer held in memory is small enough to come whole within the time; a download's body may take longer.
        if (!sink)
            curl->set(CURLOPT_TIMEOUT_MS, milliseconds_until(deadline));
        set_verification(*curl, options_);

        // Scheme, host and port must all match, so a redirect to another host, or from https to
        // http, goes out without the client's headers and login.
        const bool trusted = !trusted_origin.empty() && origin_of(url) == trusted_origin;
        std::vector<std::string> header_lines;
        if (trusted) {
            for (const auto& [name, value] : options_.headers)
                header_lines.push_back(name + ": " + value);
            if (options_.basic_auth) {
                curl->set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
                curl->set(CURLOPT_USERNAME, options_.basic_auth->username.c_str());
                curl->set(CURLOPT_PASSWORD, options_.basic_auth->password.c_str());
            }
        }
        for (const auto& [name, value] : request.headers)
            header_lines.push_back(name + ": " + value);
        // libcurl would otherwise label every body as a form, and wait for a "100 Continue" before a large one.
        header_lines.push_back(content_type.empty() ? "Content-Type:" : "Content-Type: " + content_type);
        header_lines.emplace_back("Expect:");
        // libcurl keeps only a pointer to the list, so it must live until perform() has returned.
        const CurlList header_list = make_curl_list(header_lines);
        curl->set(CURLOPT_HTTPHEADER, header_list.get());

        switch (method) {
        case HttpMethod::get:
            curl->set(CURLOPT_HTTPGET, 1L);
            break;
        case HttpMethod::head:
            curl->set(CURLOPT_NOBODY, 1L);
            break;
        case HttpMethod::post:
        case HttpMethod::put:
            curl->set(CURLOPT_POST, 1L);
            curl->set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            // Not copied by libcurl, so `body` must stay unchanged during the transfer. The size
            // set before it lets a body contain zero bytes.
            curl->set(CURLOPT_POSTFIELDS, body.data());
            // A PUT is sent like a POST, with only the method's name replaced.
            if (method == HttpMethod::put)
                curl->set(CURLOPT_CUSTOMREQUEST, "PUT");
            break;
        }

        Transfer transfer{.options = options_, .sink = sink, .deadline = deadline};
        // Only downloads need the callback, as other answers have CURLOPT_TIMEOUT_MS. libcurl
        // calls it even while nothing arrives, but not before CURLOPT_NOPROGRESS is switched off.
        if (sink) {
            curl->set(CURLOPT_XFERINFOFUNCTION, on_progress);
            curl->set(CURLOPT_XFERINFODATA, &transfer);
            curl->set(CURLOPT_NOPROGRESS, 0L);
        }
        curl->set(CURLOPT_HEADERFUNCTION, on_header);
        curl->set(CURLOPT_HEADERDATA, &transfer);
        curl->set(CURLOPT_WRITEFUNCTION, on_body);
        curl->set(CURLOPT_WRITEDATA, &transfer);

        const CURLcode code = curl->perform();
        long opened = 0;
        // The number is 0 when an open connection was reused. It is read before the failures below
        // are thrown, so connections of failed transfers count too.
        if (curl_easy_getinfo(curl->get(), CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK && opened > 0)
            pool_->connections_opened += static_cast<std::uint64_t>(opened);
        // This and the size check come before the look at `code`, because both cases reach it as a
        // mere write error and would lose their own message.
        if (transfer.sink_error)
            std::rethrow_exception(transfer.sink_error);
        if (transfer.too_large)
            throw too_large_answer(url, options_.max_body_size);
        if (transfer.timed_out || code == CURLE_OPERATION_TIMEDOUT)
            throw timed_out(transfer.timed_out ? no_answer : curl->error_text(code));
        // An error body cut at its bound is still an answer: the caller gets the status and the
        // start of the text.
        if (code != CURLE_OK && !(transfer.cut_short && code == CURLE_WRITE_ERROR))
            throw HttpError(
                fmt::format("Anfrage an {} fehlgeschlagen: {}", without_query(url), curl->error_text(code)));

        HttpResponse& response = transfer.response;
        response.url = url;
        char* redirect_url = nullptr;
        // The address libcurl would go to next, already made absolute. The string belongs to the
        // handle, so it is copied before the next transfer.
        curl_easy_getinfo(curl->get(), CURLINFO_REDIRECT_URL, &redirect_url);
        std::string next_url = redirect_url ? redirect_url : "";
        // A transfer that was cut short has not told libcurl where it leads.
        if (is_redirect(response.status) && next_url.empty() && transfer.cut_short)
            if (const auto location = response.header("location"))
                next_url = resolved_location(url, *location);
        // A redirect status that names no target is returned to the caller as an ordinary answer.
        if (is_redirect(response.status) && !next_url.empty()) {
            // With a limit of 5, five redirects are followed and the sixth throws; with 0 the
            // first one does.
            if (redirects >= options_.max_redirects)
                throw HttpError("Zu viele Weiterleitungen von " + without_query(request.url));
            url = next_url;
            // 303 turns every method but HEAD into GET, 301 and 302 only POST. 307 and 308 repeat
            // the method with its body, and a PUT stays a PUT after a 301.
            const bool becomes_get = response.status == 303
                || ((response.status == 301 || response.status == 302) && method == HttpMethod::post);
            if (becomes_get && method != HttpMethod::head) {
                method = HttpMethod::get;
                body.clear();
                content_type.clear();
            }
            continue;
        }
        // The handle still holds pointers to this round's transfer, headers and body. That is
        // harmless only because each round begins with reset(), which must stay ahead of any use.
        pool_->give_back(std::move(curl), options_.max_idle_connections);
        // `response` is a reference into `transfer`, so without the move the whole body would be
        // copied.
        return std::move(response);
    }
}

std::string form_encode(const QueryParameters& parameters)
{
    std::string encoded;
    for (const auto& [name, value] : parameters) {
        if (!encoded.empty())
            encoded += '&';
        // Forms write a space as "+", so "a b" becomes "a+b". The replacement has to follow the
        // encoding, which would otherwise escape the plus sign.
        encoded += text::replace_all(text::percent_encode(name), "%20", "+");
        encoded += '=';
        encoded += text::replace_all(text::percent_encode(value), "%20", "+");
    }
    return encoded;
}

std::string host_of(std::string_view url)
{
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return {};
    std::string_view rest = url.substr(scheme_end + 3);
    // The path and query are cut off first, so that an "@" or ":" in them isn't taken for part of
    // the authority: user@host:8443/a@b gives host.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos)
        rest.remove_prefix(at + 1);
    // An IPv6 host contains colons itself and is cut at its bracket, which is kept, as
    // is_loopback_host() expects. Without a closing bracket, npos + 1 wraps to 0 and the result is
    // empty.
    if (rest.starts_with('['))
        return std::string{rest.substr(0, rest.find(']') + 1)};
    return std::string{rest.substr(0, rest.find(':'))};
}

bool is_loopback_host(std::string_view host)
{
    const std::string lower = text::ascii_lower(host);
    if (lower == "localhost" || lower == "[::1]")
        return true;
    const std::vector<std::string> parts = text::split(lower, ".");
    const auto is_octet = [](const std::string& part) {
        // At most three digits reach std::stoi, so it cannot throw here.
        return !part.empty() && part.size() <= 3
            && std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; }) && std::stoi(part) <= 255;
    };
    return parts.size() == 4 && parts[0] == "127" && std::ranges::all_of(parts, is_octet);
}

// Gives URLs of the same scheme, host and port the same text, and an empty one when there is no
// HTTP origin. Callers must treat empty as no match, as perform() does, or two invalid URLs would
// seem equal.
std::string origin_of(const std::string& url)
{
    if (!has_http_scheme(url))
        return {};
    const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return {};
    auto part = [&](CURLUPart which, unsigned flags) {
        char* value = nullptr;
        if (curl_url_get(parsed.get(), which, &value, flags) != CURLUE_OK || !value)
            return std::string();
        // curl_url_get() allocates the string, so it is copied and then released with curl_free().
        std::string copy = value;
        curl_free(value);
        return text::ascii_lower(copy);
    };
    const std::string scheme = part(CURLUPART_SCHEME, 0);
    const std::string host = part(CURLUPART_HOST, 0);
    // Fills in the scheme's port when the URL names none, so an https URL with and without 443 has
    // the same origin.
    const std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (scheme.empty() || host.empty())
        return {};
    return scheme + "://" + host + ":" + port;
}

} // namespace tavrinox::net
