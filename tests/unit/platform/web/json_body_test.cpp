#include "platform/web/json_body.h"

#include <gtest/gtest.h>

#include "platform/web/http_error.h"

namespace tavrinox::web {
namespace {

Request post(const std::string& content_type, std::string body)
{
    return {"POST", "/", {{"Content-Type", content_type}}, os::Blob(std::move(body))};
}

TEST(JsonBody, TakesEveryValueThatCountsAsFalseForAnEmptyObject)
{
    const std::pair<std::string, Json> cases[] = {
        {"null", Json::object()},
        {"{}", Json::object()},
        {"[]", Json::object()},
        {"\"\"", Json::object()},
        {"0", Json::object()},
        {"false", Json::object()},
        {R"({"a": [1]})", {{"a", {1}}}},
        {"[0]", {0}},
        {"\"0\"", "0"},
        {"true", true},
    };
    for (const auto& [body, expected] : cases) {
        for (const UnreadableBody unreadable : {UnreadableBody::refuse, UnreadableBody::as_empty})
            EXPECT_EQ(json_body(post("application/json", body), unreadable), expected) << body;
    }
}

TEST(JsonBody, RefusesOrEmptiesABodyThatIsNoJson)
{
    const std::tuple<std::string, std::string, int> cases[] = {
        {"text/plain", R"({"a": 1})", 415},
        {"", "", 415},
        {"application/json", "", 400},
        {"application/json", "{", 400},
    };
    for (const auto& [type, body, status] : cases) {
        const Request request = post(type, body);
        try {
            json_body(request);
            ADD_FAILURE() << body << " was read";
        } catch (const HttpError& error) {
            EXPECT_EQ(error.status(), status) << body;
        }
        EXPECT_EQ(json_body(request, UnreadableBody::as_empty), Json::object()) << body;
    }
}

} // namespace
} // namespace tavrinox::web
