/*
 * Feeds the bytes of a connection through a Beast parser, which collects the head in strings and
 * the body in a spool. `read` stops after a head that announces a body; the caller then looks at
 * `head()`, calls `admit_body` and goes on reading until `is_complete()`, when `take_request`
 * hands everything over. `BodyAllowance` is the count that readers share under a lock. A parser
 * records in `held` what it took from it and returns exactly that when it is destroyed.
 */
#include "platform/web/request_reader.h"

#include <algorithm>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "platform/os/spool.h"
#include "platform/web/http_error.h"

namespace tavrinox::web {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// Also bounds a chunk's size line and the trailer.
constexpr std::uint32_t max_head_size = 64 * 1024;
constexpr std::size_t least_chunk_offer = 5;

// The host ends up in links, so it must not be able to carry a path, a user name or markup.
bool is_host(std::string_view text)
{
    // Colons and brackets admit ports and IPv6 addresses such as "[::1]:8080"; "user@host" and
    // "host/path" fail.
    return !text.empty() && std::ranges::all_of(text, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || std::string_view("-._:[]").find(c) != std::string_view::npos;
    });
}

int status_for(beast::error_code error, bool lacks_allowance)
{
    // Must come first: `on_body_impl` reports a spent allowance as `body_limit` too, which would
    // otherwise turn into 413.
    if (lacks_allowance)
        return 503;
    if (error == http::error::header_limit)
        return 431;
    return error == http::error::body_limit ? 413 : 400;
}

} // namespace

bool BodyAllowance::take(const std::string& owner, std::uint64_t size, std::uint64_t own)
{
    const std::scoped_lock lock(mutex_);
    // `taken_` never exceeds `capacity_`, so the subtraction cannot wrap, whereas `taken_ + size`
    // could overflow.
    if (size > capacity_ - taken_)
        return false;
    const auto held = held_.find(owner);
    // An owner whose whole holding is this one body skips the share, so a single chunked body may
    // grow until the capacity is spent.
    if (held != held_.end() && held->second > own) {
        // With a capacity of 100 and two owners the share is 50, so one that holds 40 may take 10
        // more. With four owners it is 25, and the same owner gets nothing; the first comparison
        // then also keeps the subtraction from wrapping.
        const std::uint64_t share = capacity_ / std::max<std::size_t>(2, held_.size());
        if (held->second > share || size > share - held->second)
            return false;
    }
    // A zero-sized take must not create an entry, because the number of entries sets the share.
    if (size > 0)
        held_[owner] += size;
    taken_ += size;
    return true;
}

// The owner must hold at least `size`, since the entry is used without a check. An entry that
// falls to zero is removed, or it would go on shrinking the share of the others.
void BodyAllowance::give_back(const std::string& owner, std::uint64_t size)
{
    if (size == 0)
        return;
    const std::scoped_lock lock(mutex_);
    taken_ -= size;
    const auto held = held_.find(owner);
    if ((held->second -= size) == 0)
        held_.erase(held);
}

class RequestReader::Parser : public http::basic_parser<true> {
public:
    explicit Parser(BodyAllowance& body_allowance)
        : allowance(body_allowance)
    {
    }

    ~Parser() override { allowance.give_back(owner, held); }

    // A copy would give back the same bytes a second time.
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    BodyAllowance& allowance;
    // For whom the body is taken.
    std::string owner;
    // What this request has taken of the allowance.
    std::uint64_t held = 0;
    // A chunked body takes its share piece by piece.
    bool takes_by_piece = false;
    bool lacks_allowance = false;
    // Until this is set, `read` takes nothing beyond a head that announces a body.
    bool is_admitted = false;

    std::string method;
    std::string target;
    int version = 0;
    Headers headers;
    std::size_t head_size = 0;
    os::Spool body;

    void check_head() const
    {
        // A body whose end could be judged in two ways might smuggle a second request.
        const auto encodings = headers.get_all("Transfer-Encoding");
        if (!encodings.empty()
            && (encodings.size() > 1 || !beast::iequals(encodings[0], "chunked") || headers.contains("Content-Length")))
            throw HttpError(400);

        const auto hosts = headers.get_all("Host");
        // From HTTP/1.1 on, exactly one valid Host is required. An older request may leave it out,
        // but one that it does send must be valid.
        if (hosts.empty() ? version >= 11 : hosts.size() > 1 || !is_host(hosts[0]))
            throw HttpError(400);
    }

private:
    using Text = beast::string_view;
    using Error = beast::error_code;

    void on_request_impl(http::verb, Text method_text, Text target_text, int version_number, Error&) override
    {
        method = method_text;
        target = target_text;
        version = version_number;
    }

    void on_field_impl(http::field, Text name, Text value, Error&) override
    {
        // Trailer fields after a chunked body arrive here as well. They are dropped, so they
        // cannot add headers that `check_head` has not seen.
        if (!is_header_done())
            headers.add(std::string(name), std::string(value));
    }

    std::size_t on_body_impl(Text piece, Error& error) override
    {
        if (takes_by_piece) {
            // Taken before the piece is stored, and added to `held` only on success, so the
            // destructor never returns more than was taken.
            if (!allowance.take(owner, piece.size(), held)) {
                lacks_allowance = true;
                error = http::error::body_limit;
                return 0;
            }
            held += piece.size();
        }
        body.append(piece);
        return piece.size();
    }

    std::size_t on_chunk_body_impl(std::uint64_t, Text piece, Error& error) override
    {
        return on_body_impl(piece, error);
    }

    void on_response_impl(int, Text, int, Error&) override { }
    void on_header_impl(Error&) override { }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, Error&) override { }
    void on_chunk_header_impl(std::uint64_t, Text, Error&) override { }
    void on_finish_impl(Error&) override { }
};

RequestReader::RequestReader(std::uint64_t max_body_size, BodyAllowance& allowance)
    : parser_(std::make_unique<Parser>(allowance))
{
    parser_->header_limit(max_head_size);
    parser_->body_limit(max_body_size);
}

RequestReader::~RequestReader() = default;

std::size_t RequestReader::read(std::string_view input)
{
    const std::size_t offered = input.size();
    // Beast may stop after the head or after one part of the body, so it is called until nothing
    // more can be used. Bytes behind a complete request stay unused and are left to the caller.
    while (!input.empty() && !is_complete() && !awaits_admission()) {
        // Once Beast has seen the start of the final chunk, it asserts that it is offered a whole one, "0\r\n\r\n".
        // Every chunked body ends with one, so holding back fewer bytes never keeps a request from completing.
        if (has_head() && parser_->chunked() && input.size() < least_chunk_offer)
            break;
        // Noted before `put`, which may finish the head; so `check_head` runs once, in the round
        // that completes it.
        const bool in_head = !has_head();
        beast::error_code error;
        const std::size_t used = parser_->put(boost::asio::buffer(input), error);
        input.remove_prefix(used);
        if (error && error != http::error::need_more)
            throw HttpError(status_for(error, parser_->lacks_allowance));

        if (in_head) {
            // The parser's own limit forgets the lines that it has already consumed.
            parser_->head_size += used;
            if (parser_->head_size > max_head_size)
                throw HttpError(431);
            if (has_head())
                parser_->check_head();
        }
        // Only `need_more` gets here: the rest is kept by the caller and offered again with more
        // behind it. The limit stops an element that never ends from growing that rest without
        // bound.
        if (error) {
            if (input.size() > max_head_size)
                throw HttpError(400);
            break;
        }
    }
    return offered - input.size();
}

bool RequestReader::has_head() const
{
    return parser_->is_header_done();
}

bool RequestReader::is_complete() const
{
    return parser_->is_done();
}

bool RequestReader::awaits_admission() const
{
    // A request without a body is complete as soon as its head is, so it never waits.
    return has_head() && !is_complete() && !parser_->is_admitted;
}

void RequestReader::admit_body(std::uint64_t max_size, std::string owner)
{
    parser_->is_admitted = true;
    parser_->owner = std::move(owner);
    // A chunked body has no length to judge yet: the parser enforces `max_size` while reading, and
    // each piece is taken as it comes. A body with a length is taken whole here, so it cannot run
    // out of allowance halfway.
    if (parser_->chunked()) {
        parser_->body_limit(max_size);
        parser_->takes_by_piece = true;
        return;
    }
    const std::uint64_t length = parser_->content_length().value_or(0);
    if (length > max_size)
        throw HttpError(413);
    if (!parser_->allowance.take(parser_->owner, length))
        throw HttpError(503);
    // Set only after `take` has succeeded; after a throw the destructor has nothing to give back.
    parser_->held = length;
}

Request RequestReader::head(Peer peer) const
{
    // Copies the strings, because `take_request` needs them again.
    return {parser_->method, parser_->target, parser_->headers, {}, std::move(peer)};
}

bool RequestReader::expects_continue() const
{
    return parser_->version >= 11 && beast::iequals(parser_->headers.get("Expect").value_or(""), "100-continue");
}

bool RequestReader::keep_alive() const
{
    return parser_->keep_alive();
}

bool RequestReader::takes_chunks() const
{
    return parser_->version >= 11;
}

// The body moves into the request, but its bytes stay counted until this reader is destroyed.
Request RequestReader::take_request(Peer peer)
{
    return {std::move(parser_->method), parser_->target, parser_->headers, parser_->body.finish(), std::move(peer)};
}

} // namespace tavrinox::web
