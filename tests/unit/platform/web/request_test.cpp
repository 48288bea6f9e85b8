#include "platform/web/request.h"

#include <gmock/gmock.h>

#include "platform/web/http_error.h"
#include "platform/web/request_reader.h"

namespace tavrinox::web {
namespace {

using testing::ElementsAre;

Request post(const std::string& content_type, std::string body)
{
    return {"POST", "/", {{"Content-Type", content_type}}, os::Blob(std::move(body))};
}

// The status of the HttpError that `action` throws, else 200.
int status_of(const std::function<void()>& action)
{
    try {
        action();
        return 200;
    } catch (const HttpError& error) {
        return error.status();
    }
}

TEST(Request, ReadsQueriesLeniently)
{
    const Request request("GET", R"(/?a=1&path=P_1\x|[y]::z&a=2+%2B&&flag&bad=%zz%FF&eq=a=b)");
    EXPECT_THAT(request.args().get_all("a"), ElementsAre("1", "2 +"));
    EXPECT_EQ(request.arg("path"), R"(P_1\x|[y]::z)");
    EXPECT_EQ(request.arg("flag"), "");
    EXPECT_EQ(request.arg("bad"), "%zz\uFFFD");
    EXPECT_EQ(request.arg("eq"), "a=b");
    EXPECT_EQ(request.arg("A"), std::nullopt);
}

TEST(Request, ReadsJsonStrictlyOrLeniently)
{
    EXPECT_EQ(post("Application/JSON; charset=utf-8", R"({"a": 1})").json().at("a"), 1);

    const std::tuple<std::string, std::string, int> refused[] = {
        {"text/plain", "{}", 415},
        {"application/json", "", 400},
        {"application/json", "\"\xFF\"", 400},
        {"application/json", std::string(100000, '[') + std::string(100000, ']'), 400},
    };
    for (const auto& [type, body, status] : refused) {
        const Request request = post(type, body);
        EXPECT_EQ(status_of([&] { request.json(); }), status);
        EXPECT_TRUE(request.json_or_null().is_null());
    }
}

TEST(Request, ReadsUploadsWhereverTheirEndFalls)
{
    // Around the size of the window in which the boundary is searched.
    for (std::size_t size = 65400; size < 65560; ++size) {
        const std::string content = std::string(size, '\0') + "\r\n--B";
        const Request request =
            post(R"(multipart/form-data; boundary="B;1")",
                 "--B;1\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nä\r\nb\r\n"
                 "--B;1\r\ncontent-disposition: form-data; name=file; filename=\"a;\\\"ü\\x.png\"\r\n"
                 "Content-Type: image/png\r\n\r\n"
                     + content
                     + "\r\n--B;1\r\nContent-Disposition: form-data; name=none; filename=\"\"\r\n\r\n"
                       "\r\n--B;1--\r\n");
        ASSERT_EQ(request.form("note"), "ä\r\nb");
        ASSERT_EQ(request.files().size(), 2);
        ASSERT_EQ(request.file("file")->filename, "a;\"ü\\x.png");
        ASSERT_EQ(request.file("file")->content_type, "image/png");
        ASSERT_TRUE(request.file("file")->content.read() == content);
        ASSERT_TRUE(request.file("none")->content.empty());
    }
}

TEST(Request, NeverTakesATruncatedUploadForAWholeOne)
{
    const std::string body = "--B\r\nContent-Disposition: form-data; name=f; filename=a\r\n\r\ndata\r\n--B--";
    for (std::size_t size = 0; size <= body.size(); ++size) {
        const Request request = post("multipart/form-data; boundary=B", body.substr(0, size));
        EXPECT_EQ(status_of([&] { request.files(); }), size == body.size() ? 200 : 400) << size;
    }
}

TEST(Request, BoundsWhatAFormMayHold)
{
    const std::string type = "application/x-www-form-urlencoded";
    EXPECT_THAT(post(type, "a=1&a=%C3%A4").form().get_all("a"), ElementsAre("1", "ä"));
    EXPECT_EQ(status_of([&] { post(type, std::string(20000, '&')).form(); }), 413);
    EXPECT_EQ(status_of([&] { post(type, std::string(max_parsed_body_size + 1, 'a')).form(); }), 413);
}

// Feeds `bytes` in pieces, as a connection does, admitting a body of up to `max_body` bytes, and returns what is
// left over.
std::string feed(RequestReader& reader, std::string_view bytes, std::size_t piece_size,
                 std::uint64_t max_body = 1 << 20)
{
    std::string pending;
    for (std::size_t position = 0; position < bytes.size(); position += piece_size) {
        pending += bytes.substr(position, piece_size);
        pending.erase(0, reader.read(pending));
        if (reader.awaits_admission()) {
            reader.admit_body(max_body, "owner");
            pending.erase(0, reader.read(pending));
        }
    }
    return pending;
}

BodyAllowance unlimited{UINT64_MAX};

TEST(RequestReader, ReadsAChunkedRequestHoweverItIsCut)
{
    const std::string bytes = "POST /a?b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nX-API-KEY: late\r\n\r\nNEXT";
    for (std::size_t piece_size = 1; piece_size <= bytes.size(); ++piece_size) {
        RequestReader reader(100, unlimited);
        ASSERT_EQ(feed(reader, bytes, piece_size), "NEXT") << piece_size;
        const Request request = reader.take_request({});
        EXPECT_EQ(request.target(), "/a?b");
        EXPECT_EQ(request.body().read(), "abcde");
        EXPECT_FALSE(request.header("X-API-KEY"));
    }
}

TEST(RequestReader, KeepsALargeBodyOnDisk)
{
    std::string body;
    for (int number = 0; number < 300000; ++number)
        body += std::to_string(number);
    RequestReader reader(body.size(), unlimited);
    feed(reader, "POST / HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, 50000,
         body.size());
    const Request request = reader.take_request({});
    EXPECT_FALSE(request.body().is_in_memory());
    EXPECT_TRUE(request.body().read() == body);
}

TEST(RequestReader, ReadsNoBodyBeforeItIsAdmittedAndHoldsItAgainstTheAllowance)
{
    const std::string head = "POST / HTTP/1.1\r\nHost: h\r\n";
    const std::string sized = head + "Content-Length: 6\r\n\r\nabcdef";
    const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n";
    struct Case {
        const std::string& bytes;
        std::uint64_t admitted;
        std::uint64_t allowance;
        int status;
    };
    for (const auto& [bytes, admitted, allowance_size, status] : {
             Case{sized, 6, 6, 200},
             Case{sized, 5, 100, 413},
             Case{sized, 6, 5, 503},
             Case{chunked, 6, 6, 200},
             Case{chunked, 5, 100, 413},
             Case{chunked, 6, 4, 503},
         }) {
        BodyAllowance allowance(allowance_size);
        {
            RequestReader reader(100, allowance);
            std::string pending = bytes;
            pending.erase(0, reader.read(pending));
            ASSERT_TRUE(reader.awaits_admission());
            EXPECT_EQ(reader.head({}).body().size(), 0U);
            EXPECT_EQ(pending.size(), bytes.size() - bytes.find("\r\n\r\n") - 4) << "read before its admission";
            EXPECT_EQ(status_of([&] {
                          reader.admit_body(admitted, "owner");
                          reader.read(pending);
                      }),
                      status)
                << bytes << " admitted up to " << admitted << " with an allowance of " << allowance_size;
            if (status == 200) {
                EXPECT_TRUE(reader.is_complete());
                EXPECT_FALSE(allowance.take("other", 1)) << "the body holds the whole allowance";
            }
        }
        EXPECT_TRUE(allowance.take("owner", allowance_size)) << "the reader gives back what it took";
    }
}

// Each step takes `size` for `owner`; the owners' shares shrink as more of them hold some.
TEST(BodyAllowance, AnOwnerThatHoldsSomeTakesMoreOnlyWithinAFairShare)
{
    BodyAllowance allowance(100);
    struct Step {
        const char* owner;
        std::uint64_t size;
        bool is_taken;
    };
    for (const auto& [owner, size, is_taken] : {
             Step{"a", 40, true}, // for an owner that holds nothing, what fits
             Step{"a", 10, true}, // for one that holds some, up to half
             Step{"a", 1, false},
             Step{"b", 20, true}, // the others still find room
             Step{"b", 5, true},
             Step{"c", 26, false}, // the capacity holds for everyone
             Step{"c", 10, true},
             Step{"b", 9, false}, // with three owners, a third each
             Step{"b", 8, true},
         }) {
        EXPECT_EQ(allowance.take(owner, size), is_taken) << owner << ' ' << size;
    }
    allowance.give_back("a", 50);
    allowance.give_back("c", 10);
    EXPECT_TRUE(allowance.take("a", 67)) << "what was given back is free again";
}

} // namespace
} // namespace tavrinox::web
