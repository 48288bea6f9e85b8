// How a source takes what its peer sent: a peer that has been sent the source's secrets can send them back, in its
// JSON, its error texts or the address it redirects to, and from there they would reach users and logs. Stateless.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/http_client.h"
#include "platform/text/json.h"
#include "platform/threads/memory_budget.h"

namespace tavrinox {

// The answer to `request`, with the secrets masked in the URL that answered, which HttpStatusError shows. A failure
// throws HttpError, a successful answer beyond the client's `max_body_size` AnswerTooLargeError, each with the
// secrets masked in its message. Of an error answer, the client keeps only the start.
net::HttpResponse send_to_peer(net::HttpClient& client, const net::HttpRequest& request,
                               const std::vector<std::string>& secrets);

// The same for a download that is spooled to a temporary file beyond a size in memory and refused beyond `max_size`.
net::SpooledResponse download_from_peer(net::HttpClient& client, const net::HttpRequest& request,
                                        std::uint64_t max_size, const std::vector<std::string>& secrets);

// Sets aside room in the decoding budget for what `body_size` bytes of a peer's JSON become once parsed, which is
// many times their size; hold it while the answer is parsed and worked on. Throws like MemoryBudget::admit().
MemoryBudget::Lease admit_peer_json(std::size_t body_size);

// The peer's JSON with the secrets masked in every text of it. DataError when it is no JSON; its message quotes
// nothing of the body.
Json parse_peer_json(std::string_view body, const std::vector<std::string>& secrets);

// The same, keeping of the list under `list_key` of the answer's object (or of the answer itself, when `list_key` is
// empty) only the first `max_items` elements, as text::parse_json_keeping_first() does.
text::PartialJson parse_peer_list(std::string_view body, std::string_view list_key, std::size_t max_items,
                                  const std::vector<std::string>& secrets);

} // namespace tavrinox
