// How the source asks the peer, and what it makes of the answers.
#include "services/data_sources/remote_proxy/requests.h"

#include <utility>

#include <fmt/format.h>

#include "platform/errors.h"
#include "platform/imaging/codecs.h"
#include "platform/text/json.h"
#include "services/data_sources/source/peer_answers.h"

namespace tavrinox::remote_proxy {

using Query = net::QueryParameters;

// The members are initialised in the order of their declaration, and the cache needs
// settings.cache_lifetimes, so settings must stay declared before it. A new state begins with an
// empty cache; configure() puts the former one in its place when the answers are to be kept.
RemoteProxySource::State::State(const Json& config, std::shared_ptr<net::HttpClient> http_client)
    : settings(read_settings(config))
    , secrets(secret_values(config))
    , cache(std::make_shared<AnswerCache>(settings.cache_lifetimes))
    , client(std::move(http_client))
{
}

Delivered delivered(const std::string& image_format)
{
    if (image_format == "webp")
        return {"image/webp", "webp"};
    if (image_format == "png")
        return {"image/png", "png"};
    // Any other configured word ends here, "jpg" and "jpeg" as well as an empty one.
    return {"image/jpeg", "jpg"};
}

Delivered delivered(std::string_view bytes, const std::string& image_format)
{
    // substr() shortens to what is there, so fewer than twelve bytes, or none, are no error.
    const auto format = imaging::detect_format(bytes.substr(0, 12));
    if (!format)
        return delivered(image_format);
    switch (*format) {
    case imaging::Format::jpeg:
        return {"image/jpeg", "jpg"};
    case imaging::Format::png:
        return {"image/png", "png"};
    case imaging::Format::webp:
        return {"image/webp", "webp"};
    case imaging::Format::tiff:
        return {"image/tiff", "tif"};
    case imaging::Format::bmp:
        return {"image/bmp", "bmp"};
    case imaging::Format::jpeg2000:
        // Leaves the switch for the return below it, which also gives the function a result for a
        // value that has no case.
        break;
    }
    return {"image/jp2", "jp2"};
}

Json object_or_empty(const Json& value)
{
    return value.is_object() ? value : Json::object();
}

Json parse_answer(const std::string& body, const std::vector<std::string>& secrets)
{
    return parse_peer_json(body, secrets);
}

Json parse_object(const std::string& body, std::string_view what, const std::vector<std::string>& secrets)
{
    Json answer = parse_answer(body, secrets);
    // An array, a number or a null is valid JSON and passes parse_answer(), but callers of this
    // function go on to read members.
    if (!answer.is_object())
        throw DataError(fmt::format("Antwort des Remote Proxy auf {} ist kein JSON-Objekt", what));
    return answer;
}

void raise_for_remote_response(const net::HttpResponse& response, const std::string& path)
{
    // Must stand before raise_for_status(), which would report a 404 like any other error status.
    // Without a path the message names the URL.
    if (response.status == 404)
        throw NotFoundError(path.empty() ? response.url : path);
    response.raise_for_status();
}

ImageResult image_answer(net::SpooledResponse answer, const std::string& path, const std::string& fallback_type,
                         std::string filename)
{
    raise_for_remote_response(answer.response, path);
    const auto type = answer.response.header("content-type");
    // An empty header counts as none. A declared type is passed on unchanged, even when the bytes
    // are of another kind.
    std::string mimetype = type && !type->empty() ? *type : fallback_type;
    return {.stream = std::move(answer.content), .mimetype = std::move(mimetype), .filename = std::move(filename)};
}

net::HttpClient& RemoteProxySource::client(const State& state)
{
    // A state has no client before the first configure(), or after one whose pinning failed with
    // no earlier client to follow. The reference returned belongs to the state, so the caller must
    // hold the state while using it.
    if (!state.client)
        throw RuntimeError("Remote Proxy ist nicht konfiguriert.");
    return *state.client;
}

net::HttpResponse RemoteProxySource::get(const State& state, const std::string& endpoint, const Query& query)
{
    // The status is left to the caller, since get_patient_details() treats a 404 as an answer. The
    // base URL was stripped of its closing slash and each endpoint begins with one, so the two are
    // simply joined.
    return send_to_peer(client(state), {.url = state.settings.base_url + endpoint, .query = query}, state.secrets);
}

net::SpooledResponse RemoteProxySource::get_file(const State& state, const std::string& endpoint, const Query& query,
                                                 std::uint64_t max_size)
{
    // For bodies that may be large: the caller names the size limit and receives the content as a
    // stream, again with the status unchecked.
    return download_from_peer(client(state), {.url = state.settings.base_url + endpoint, .query = query}, max_size,
                              state.secrets);
}

namespace {

net::HttpRequest json_post(const std::string& url, const Json& body)
{
    return {
        .method = net::HttpMethod::post, .url = url, .body = text::dump_json(body), .content_type = "application/json"};
}

} // namespace

net::HttpResponse RemoteProxySource::post_json(const State& state, const std::string& endpoint, const Json& body)
{
    return send_to_peer(client(state), json_post(state.settings.base_url + endpoint, body), state.secrets);
}

net::SpooledResponse RemoteProxySource::post_json_file(const State& state, const std::string& endpoint,
                                                       const Json& body, std::uint64_t max_size)
{
    return download_from_peer(client(state), json_post(state.settings.base_url + endpoint, body), max_size,
                              state.secrets);
}

Json RemoteProxySource::get_json(const State& state, const std::string& endpoint, const Query& query)
{
    const net::HttpResponse response = get(state, endpoint, query);
    // An error answer often carries a page or a message; it is to be reported by its status, not
    // as broken JSON.
    response.raise_for_status();
    // Lives until the return value has been built, so the parsing below happens under the lease.
    const MemoryBudget::Lease parsing = admit_peer_json(response.body.size());
    return parse_answer(response.body, state.secrets);
}

} // namespace tavrinox::remote_proxy
