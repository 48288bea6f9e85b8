#include "services/data_sources/source/peer_answers.h"

#include "platform/errors.h"
#include "services/data_sources/source/settings.h"

namespace tavrinox {

net::HttpResponse send_to_peer(net::HttpClient& client, const net::HttpRequest& request,
                               const std::vector<std::string>& secrets)
{
    net::HttpResponse response;
    try {
        response = client.send(request);
    } catch (const net::HttpError& error) {
        const std::string shown = mask_secrets(error.what(), secrets);
        if (shown == error.what())
            throw;
        throw net::HttpError(shown);
    }
    response.url = mask_secrets(response.url, secrets);
    return response;
}

Json parse_peer_json(std::string_view body, const std::vector<std::string>& secrets)
{
    return mask_secrets_in(reading_data([&] { return text::parse_json(body); }), secrets);
}

} // namespace tavrinox
