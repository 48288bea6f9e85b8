#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/web/request.h"

namespace tavrinox::web {

// Bounds the bytes of request bodies that all readers hold at once, in memory or in temporary files. Thread-safe.
//
// Bodies are taken for an owner, such as a login or a client address. An owner that holds nothing may take what
// fits; one that holds some already may take more only within a fair share: half of the capacity, or less when more
// owners hold some. So one owner's many bodies leave room for the others.
class BodyAllowance {
public:
    explicit BodyAllowance(std::uint64_t capacity)
        : capacity_(capacity)
    {
    }

    // False, and nothing taken, when `size` more would pass the capacity or the owner's share. A body that takes
    // its bytes piece by piece names what it holds already as `own`: that alone does not make its owner hold some.
    bool take(const std::string& owner, std::uint64_t size, std::uint64_t own = 0);
    // Gives back what `owner` has taken, or some of it.
    void give_back(const std::string& owner, std::uint64_t size);

private:
    const std::uint64_t capacity_;
    std::mutex mutex_;
    std::uint64_t taken_ = 0;
    // Those that hold some.
    std::map<std::string, std::uint64_t, std::less<>> held_;
};

// Assembles one request from the bytes of a connection. A large body goes to a temporary file as it arrives.
// A head that announces a body is judged before any of the body is read: see `admit_body`.
class RequestReader {
public:
    // No body may be larger than `max_body_size`. The bodies are counted against `allowance`, which must outlive
    // the reader, from their admission until the reader ends.
    RequestReader(std::uint64_t max_body_size, BodyAllowance& allowance);
    ~RequestReader();

    // Returns how much of `input` it has used; offer the rest again, with more behind it. Uses nothing while
    // `awaits_admission`. Throws HttpError for what is malformed or too large (413), or when the allowance is
    // spent (503).
    std::size_t read(std::string_view input);

    bool has_head() const;
    bool is_complete() const;

    // The head announces a body that has not been admitted yet.
    bool awaits_admission() const;
    // Lets the body in, up to `max_size`, taken from the allowance for `owner`. Throws HttpError: 413 when the
    // announced length is larger, 503 when the allowance cannot hold it.
    void admit_body(std::uint64_t max_size, std::string owner);
    // The request as its head describes it, without the body.
    Request head(Peer peer) const;

    // These need the head.
    bool expects_continue() const;
    bool keep_alive() const;
    // HTTP/1.1 or later, whose clients take a chunked body; an older one's body ends with the connection.
    bool takes_chunks() const;

    // Once, when complete.
    Request take_request(Peer peer);

private:
    class Parser;
    std::unique_ptr<Parser> parser_;
};

} // namespace tavrinox::web
