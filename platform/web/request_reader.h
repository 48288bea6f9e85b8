#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/web/request.h"

namespace tavrinox::web {

// Assembles one request from the bytes of a connection. A large body goes to a temporary file as it arrives.
class RequestReader {
public:
    explicit RequestReader(std::uint64_t max_body_size);
    ~RequestReader();

    // Returns how much of `input` it has used; offer the rest again, with more behind it.
    // Throws HttpError for what is malformed or too large.
    std::size_t read(std::string_view input);

    bool has_head() const;
    bool is_complete() const;

    // These need the head.
    bool expects_continue() const;
    bool keep_alive() const;

    // Once, when complete.
    Request take_request(Peer peer);

private:
    class Parser;
    std::unique_ptr<Parser> parser_;
};

} // namespace tavrinox::web
