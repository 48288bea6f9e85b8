#include "services/data_sources/source/peer_answers.h"

#include "platform/errors.h"
#include "platform/imaging/image.h"
#include "services/data_sources/source/settings.h"

namespace tavrinox {

namespace {

// Measured on patients' details and image metadata: each short text, number and member becomes a value of its own.
constexpr std::size_t parsed_json_growth = 16;

template <typename Error>
[[noreturn]] void rethrow_masked(const Error& error, const std::vector<std::string>& secrets)
{
    const std::string shown = mask_secrets(error.what(), secrets);
    if (shown == error.what())
        throw;
    throw Error(shown);
}

template <typename Exchange>
auto masked(const Exchange& exchange, const std::vector<std::string>& secrets)
{
    try {
        return exchange();
    } catch (const net::HttpTimeoutError& error) {
        rethrow_masked(error, secrets);
    } catch (const net::HttpError& error) {
        rethrow_masked(error, secrets);
    } catch (const net::AnswerTooLargeError& error) {
        rethrow_masked(error, secrets);
    }
}

} // namespace

net::HttpResponse send_to_peer(net::HttpClient& client, const net::HttpRequest& request,
                               const std::vector<std::string>& secrets)
{
    net::HttpResponse response = masked([&] { return client.send(request); }, secrets);
    response.url = mask_secrets(response.url, secrets);
    return response;
}

net::SpooledResponse download_from_peer(net::HttpClient& client, const net::HttpRequest& request,
                                        std::uint64_t max_size, const std::vector<std::string>& secrets)
{
    net::SpooledResponse answer = masked([&] { return client.download_spooled(request, max_size); }, secrets);
    answer.response.url = mask_secrets(answer.response.url, secrets);
    return answer;
}

MemoryBudget::Lease admit_peer_json(std::size_t body_size)
{
    return imaging::decoding_budget().admit(std::uint64_t{body_size} * parsed_json_growth);
}

Json parse_peer_json(std::string_view body, const std::vector<std::string>& secrets)
{
    return mask_secrets_in(reading_data([&] { return text::parse_json(body); }), secrets);
}

text::PartialJson parse_peer_list(std::string_view body, std::string_view list_key, std::size_t max_items,
                                  const std::vector<std::string>& secrets)
{
    text::PartialJson parsed = reading_data([&] { return text::parse_json_keeping_first(body, list_key, max_items); });
    parsed.value = mask_secrets_in(std::move(parsed.value), secrets);
    return parsed;
}

} // namespace tavrinox
