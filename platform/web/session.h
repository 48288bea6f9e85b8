#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/text/json.h"

namespace tavrinox::web {

struct FlashMessage {
    std::string category;
    std::string text;
};

// What is remembered of one browser between requests: a JSON object that travels in a signed cookie,
// which the browser can read but not alter. The cookie is sent again only after a change.
class Session {
public:
    // An empty session when `cookie` is forged, damaged or too old.
    static Session from_cookie(std::string_view cookie, std::string_view key);
    // Throws RuntimeError when the result is too large for browsers, which would silently keep the old cookie.
    std::string to_cookie(std::string_view key) const;

    // Null when absent. The reference lasts until the next change.
    const Json& get(const std::string& name) const;
    bool contains(const std::string& name) const { return data_.contains(name); }
    const Json& data() const { return data_; }

    void set(const std::string& name, Json value);
    void erase(const std::string& name);
    void clear();
    bool changed() const { return changed_; }

    // Queues a message for the next page that is rendered.
    void flash(const std::string& text, const std::string& category = "message");
    std::vector<FlashMessage> take_flashes();

private:
    Json data_ = Json::object();
    bool changed_ = false;
};

} // namespace tavrinox::web
