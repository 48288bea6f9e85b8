/*
 * Stores a browser's session in a signed cookie value and reads it back. On the way out the JSON
 * object is dumped, compressed and signed; on the way in the signature and age are checked first,
 * and only a payload that passes is inflated and parsed. All state is one JSON object, which also
 * holds the queued messages, and a flag that the changing methods raise when a new cookie is due.
 */
#include "platform/web/session.h"

#include <zlib.h>

#include "platform/errors.h"
#include "platform/web/signing.h"

namespace tavrinox::web {

namespace {

constexpr std::string_view purpose = "session";
constexpr std::chrono::days max_age{31};
// Browsers take 4,096 bytes for the name and the value together.
constexpr std::size_t max_cookie_size = 4080;
constexpr const char* flashes_key = "_flashes";
// Background requests can queue messages that no page is there to show.
constexpr std::size_t max_flashes = 20;

std::string deflated(std::string_view plain)
{
    // compressBound gives the worst case, so even data that does not shrink fits. compress then
    // sets size to the bytes really used.
    uLongf size = compressBound(static_cast<uLong>(plain.size()));
    std::string packed(size, '\0');
    if (compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(plain.data()),
                 static_cast<uLong>(plain.size()))
        != Z_OK)
        throw RuntimeError("Cannot compress the session");
    packed.resize(size);
    return packed;
}

// Empty when damaged. Deflate expands at most about a thousandfold, which bounds the loop.
std::string inflated(std::string_view packed)
{
    // The packed data does not tell its full size, so the buffer grows until it fits: 20,000 bytes
    // fail at 8,192 and succeed at 32,768.
    for (std::size_t capacity = 8192;; capacity *= 4) {
        std::string plain(capacity, '\0');
        auto size = static_cast<uLongf>(capacity);
        const int result = uncompress(reinterpret_cast<Bytef*>(plain.data()), &size,
                                      reinterpret_cast<const Bytef*>(packed.data()), static_cast<uLong>(packed.size()));
        if (result == Z_BUF_ERROR)
            continue;
        plain.resize(result == Z_OK ? size : 0);
        return plain;
    }
}

} // namespace

Session Session::from_cookie(std::string_view cookie, std::string_view key)
{
    Session session;
    if (const auto payload = verify(key, purpose, cookie, max_age)) {
        // With exceptions off, bad JSON gives a discarded value, which is no object either, so the
        // session keeps its empty object.
        Json data = Json::parse(inflated(*payload), nullptr, false);
        if (data.is_object())
            session.data_ = std::move(data);
    }
    return session;
}

std::string Session::to_cookie(std::string_view key) const
{
    std::string cookie = sign(key, purpose, deflated(text::dump_json(data_)));
    if (cookie.size() > max_cookie_size)
        throw RuntimeError("The session is too large for a cookie");
    return cookie;
}

const Json& Session::get(const std::string& name) const
{
    static const Json absent;
    const auto found = data_.find(name);
    return found == data_.end() ? absent : *found;
}

void Session::set(const std::string& name, Json value)
{
    // An absent name reads as null, so without contains() storing null under a new name would be
    // skipped.
    if (contains(name) && get(name) == value)
        return;
    data_[name] = std::move(value);
    changed_ = true;
}

void Session::erase(const std::string& name)
{
    if (data_.erase(name) > 0)
        changed_ = true;
}

void Session::clear()
{
    data_.clear();
    changed_ = true;
}

void Session::flash(const std::string& text, const std::string& category)
{
    // A missing entry is created as null, and push_back turns that into an array. The 21st message
    // pushes out the oldest.
    Json& flashes = data_[flashes_key];
    flashes.push_back(Json::array({category, text}));
    if (flashes.size() > max_flashes)
        flashes.erase(flashes.begin());
    changed_ = true;
}

std::vector<FlashMessage> Session::take_flashes()
{
    std::vector<FlashMessage> messages;
    // Without queued messages this iterates over null, which has no elements, and erase then
    // leaves changed_ as it was.
    for (const Json& flash : get(flashes_key))
        messages.push_back({flash.at(0).get<std::string>(), flash.at(1).get<std::string>()});
    erase(flashes_key);
    return messages;
}

} // namespace tavrinox::web
