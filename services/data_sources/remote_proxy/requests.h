// What the parts of the remote proxy source share: the state that a call takes when it begins, and how the
// peer's answers are read. For the source's own files; stateless apart from the state itself.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/http_client.h"
#include "services/data_sources/remote_proxy/source.h"

namespace tavrinox::remote_proxy {

struct RemoteProxySource::State {
    Settings settings;
    // Masked in every text of the peer, which has been sent them.
    std::vector<std::string> secrets;
    std::shared_ptr<AnswerCache> cache;
    // Null until the first configure() that settled the verification.
    std::shared_ptr<net::HttpClient> client;

    // Throws ValueError as read_settings().
    State(const Json& config, std::shared_ptr<net::HttpClient> http_client);
};

struct Delivered {
    std::string mimetype;
    std::string extension;
};

// The type of the images that this source delivers, which the peer converts them to.
Delivered delivered(const std::string& image_format);

// The type of the image that the peer sent, as its bytes show it: a peer may send another format than it was asked
// for. delivered(image_format) for bytes of no known format.
Delivered delivered(std::string_view bytes, const std::string& image_format);

Json object_or_empty(const Json& value);

// The answer's JSON value, with the secrets masked. DataError when it is none.
Json parse_answer(const std::string& body, const std::vector<std::string>& secrets);

// The answer's JSON object, likewise. DataError when it is none; `what` names the endpoint in the message.
Json parse_object(const std::string& body, std::string_view what, const std::vector<std::string>& secrets);

// For images, slices and volume views: a missing image is NotFoundError, other errors stay what they are.
void raise_for_remote_response(const net::HttpResponse& response, const std::string& path);

// The image that the peer sent for `path`, of the type that it declares, `fallback_type` when it declares
// none. Throws as raise_for_remote_response().
ImageResult image_answer(net::SpooledResponse answer, const std::string& path, const std::string& fallback_type,
                         std::string filename);

} // namespace tavrinox::remote_proxy
