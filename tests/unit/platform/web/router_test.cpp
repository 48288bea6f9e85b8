#include "platform/web/router.h"

#include <gmock/gmock.h>

#include "platform/crypto/random.h"
#include "platform/errors.h"
#include "platform/threads/memory_budget.h"
#include "platform/web/signing.h"

namespace tavrinox::web {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

class RouterTest : public testing::Test {
protected:
    void mount(const std::string& pattern, const std::string& name, Handler handler)
    {
        RouteGroup group("test");
        group.get(pattern, name, std::move(handler));
        router_.mount(group);
    }

    // Keeps the session cookie as a browser would.
    Response send(const std::string& target, const std::string& method = "GET")
    {
        Request request(method, target, {{"cookie", "other=1; session=" + cookie_}});
        Response response = router_.dispatch(request);
        for (const Cookie& received : response.cookies)
            cookie_ = received.value;
        return response;
    }

    void mount_session_routes()
    {
        mount("/set/<value>", "set", [](Request& request) {
            request.session().set("value", request.param("value"));
            return Response();
        });
        mount("/get", "get", [](Request& request) { return json_response(request.session().get("value")); });
    }

    std::string key_ = "key";
    std::string cookie_;
    Router router_{[this] { return key_; }};
};

Handler echo(const std::string& param = {})
{
    return [param](Request& request) {
        return text_response(request.endpoint() + (param.empty() ? "" : ' ' + request.param(param)));
    };
}

RouteGroup example_group()
{
    RouteGroup group("g");
    group.get("/", "index", echo());
    group.get("/item/<name>", "named", echo("name"));
    group.get("/item/<int:id>", "numbered", echo("id"));
    group.get("/item/new", "new", echo());
    group.post("/delete/<int:id>", "delete", echo("id"));
    group.get("/file/<path:rest>", "file", echo("rest"));
    return group;
}

TEST_F(RouterTest, ChoosesTheMostSpecificRoute)
{
    router_.mount(example_group(), "/p");
    const struct {
        const char* method;
        const char* target;
        int status;
        const char* body;
    } cases[] = {
        {"GET", "/p/", 200, "g.index"},
        {"HEAD", "/p/", 200, "g.index"},
        {"GET", "https://host:1/p/?x=/y#z", 200, "g.index"},
        {"GET", "/p/item/new", 200, "g.new"},
        {"GET", "/p/item/12", 200, "g.numbered 12"},
        {"GET", "/p/item/M%C3%BC+x", 200, "g.named Mü+x"},
        {"GET", "/p/item/%FF", 200, "g.named \uFFFD"},
        {"GET", "/p/file/a::b%5Cc/d%2Fe", 200, "g.file a::b\\c/d/e"},
        {"GET", "/p/item/a/b", 404},
        {"GET", "/p/item/", 404},
        {"GET", "/p/item/new/", 404},
        {"GET", "/p/file/", 404},
        {"POST", "/p/delete/-1", 404},
        {"POST", "/p/delete/1x", 404},
        {"POST", "/p/delete/99999999999999999999", 404},
        {"GET", "/p/delete/1", 405},
    };
    for (const auto& [method, target, status, body] : cases) {
        const Response response = send(target, method);
        EXPECT_EQ(response.status, status) << target;
        EXPECT_TRUE(!body || response.body.read() == body) << target << " gave " << response.body.read();
    }
    EXPECT_EQ(send("/p/", "POST").headers.get("Allow"), "GET, HEAD, OPTIONS");
    EXPECT_EQ(send("/p?a=%20").status, 308);
    EXPECT_EQ(send("/p?a=%20").headers.get("Location"), "/p/?a=%20");
}

TEST_F(RouterTest, BuildsUrls)
{
    router_.mount(example_group(), "/p");
    EXPECT_EQ(router_.url_for("g.index"), "/p/");
    EXPECT_EQ(router_.url_for("g.named", {{"q", "a&b ü"}, {"name", "x?y"}}), "/p/item/x%3Fy?q=a%26b%20%C3%BC");
    EXPECT_EQ(router_.url_for("g.file", {{"rest", "a::b/c\\#"}}), "/p/file/a::b/c%5C%23");
    EXPECT_THROW(router_.url_for("g.named"), ValueError);
    EXPECT_THROW(router_.url_for("g.unknown"), ValueError);
}

TEST_F(RouterTest, TheFirstGuardThatRefusesAnswers)
{
    const auto require = [](const char* argument, int status) -> Guard {
        return [=](Request& request) {
            return request.arg(argument) ? std::nullopt : std::optional(error_response(status));
        };
    };
    RouteGroup group("g", {require("outer", 401)});
    group.get("/", "index", echo(), {require("inner", 403)});
    router_.mount(group);

    EXPECT_EQ(send("/").status, 401);
    EXPECT_EQ(send("/?inner", "HEAD").status, 401);
    EXPECT_EQ(send("/?outer").status, 403);
    EXPECT_EQ(send("/?outer&inner").status, 200);
}

TEST_F(RouterTest, AdmitsABodyByTheRouteAndItsGuardsAlone)
{
    int handled = 0;
    const Handler handler = [&handled](Request&) {
        ++handled;
        return Response();
    };
    const Guard signed_in = [](Request& request) {
        if (!request.session().contains("user"))
            return std::optional(error_response(401));
        MemoryBudget::Task::set_owner("login:u");
        return std::optional<Response>();
    };
    const Guard names_nobody = [](Request&) { return std::optional<Response>(); };
    RouteGroup group("g");
    group.post("/form", "form", handler);
    group.limit_body("form", 10);
    group.post("/note", "note", handler);
    group.post("/settings", "settings", handler, {signed_in});
    group.post("/open", "open", handler, {names_nobody});
    group.post("/upload", "upload", handler, {signed_in});
    constexpr std::uint64_t large = Router::default_max_body_size * 2;
    group.limit_body("upload", large);
    router_.mount(group);
    mount("/sign_in", "sign_in", [](Request& request) {
        request.session().set("user", "u");
        return Response();
    });
    send("/sign_in");
    const std::string signed_cookie = "session=" + cookie_;
    constexpr std::uint64_t stranger = Router::stranger_max_body_size;

    struct Case {
        std::string target;
        std::string cookie;
        std::optional<int> answer;
        std::uint64_t max_body_size;
        std::string owner;
    };
    for (const auto& [target, cookie_header, answer, max_body_size, owner] : {
             Case{"/form", "", {}, 10, ""},
             Case{"/note", "", {}, stranger, ""},
             Case{"/note", signed_cookie, {}, stranger, ""},
             Case{"/settings", "", {}, stranger, ""},
             Case{"/settings", signed_cookie, {}, Router::default_max_body_size, "login:u"},
             Case{"/open", signed_cookie, {}, stranger, ""},
             Case{"/upload", "", {}, stranger, ""},
             Case{"/upload", "session=forged", {}, stranger, ""},
             Case{"/upload", signed_cookie, {}, large, "login:u"},
             Case{"/nowhere", signed_cookie, 404, 0, ""},
             Case{"/sign_in", signed_cookie, 405, 0, ""},
         }) {
        const Request head("POST", target, {{"cookie", cookie_header}});
        const Router::BodyAdmission admission = router_.admit_body(head);
        EXPECT_EQ(admission.answer ? std::optional(admission.answer->status) : std::nullopt, answer) << target;
        EXPECT_EQ(admission.max_body_size, max_body_size) << target << ' ' << cookie_header;
        EXPECT_EQ(admission.owner, owner) << target << ' ' << cookie_header;
    }
    EXPECT_EQ(handled, 0);
}

class TakenError : public ValueError {
public:
    using ValueError::ValueError;
};

// A row takes the kinds derived from its own, and the first row that takes an error answers it.
TEST_F(RouterTest, ErrorsBecomeAnswersThatPassTheHook)
{
    mount("/http", "http", [](Request&) -> Response { throw HttpError(400, "<b>"); });
    mount("/mapped", "mapped", [](Request&) -> Response { throw PermissionError("hidden reason"); });
    mount("/derived", "derived", [](Request&) -> Response { throw TakenError("<i>"); });
    mount("/own", "own", [](Request&) -> Response { throw RuntimeErrorReadOnly("written"); });
    mount("/other", "other", [](Request&) -> Response { throw RuntimeError("internal detail"); });
    router_.answer_errors(ErrorAnswers()
                              .add<PermissionError>(403)
                              .add<ValueError>(400, ErrorText::shown)
                              .add<ValueError>(418)
                              .add<RuntimeErrorReadOnly>([](const std::exception&) { return text_response("", 409); }));
    router_.after_request([](Request&, Response& response) { response.headers.set("X-Hook", "ran"); });

    for (const auto& [target, status] : {std::pair{"/http", 400},
                                         {"/mapped", 403},
                                         {"/derived", 400},
                                         {"/own", 409},
                                         {"/other", 500},
                                         {"/none", 404}}) {
        const Response response = send(target);
        EXPECT_EQ(response.status, status) << target;
        EXPECT_EQ(response.headers.get("x-hook"), "ran");
    }
    EXPECT_THAT(send("/http").body.read(), HasSubstr("&lt;b&gt;"));
    EXPECT_THAT(send("/derived").body.read(), HasSubstr("&lt;i&gt;"));
    EXPECT_THAT(send("/mapped").body.read(), Not(HasSubstr("hidden reason")));
    EXPECT_THAT(send("/other").body.read(), Not(HasSubstr("internal detail")));
}

TEST_F(RouterTest, TheSessionCookieIsSentOnlyAfterAChange)
{
    mount_session_routes();
    EXPECT_EQ(send("/set/a").cookies.size(), 1);
    EXPECT_TRUE(send("/set/a").cookies.empty());
    EXPECT_TRUE(send("/get").cookies.empty());
    EXPECT_EQ(send("/get").body.read(), "\"a\"");
}

TEST_F(RouterTest, AnAlteredCookieGivesAnEmptySession)
{
    mount_session_routes();
    send("/set/a");
    const std::string genuine = cookie_;
    for (std::size_t index = 0; index < genuine.size(); ++index) {
        cookie_ = genuine;
        cookie_[index] = cookie_[index] == '1' ? '2' : '1';
        EXPECT_EQ(send("/get").body.read(), "null") << cookie_;
        cookie_ = genuine.substr(0, index);
        EXPECT_EQ(send("/get").body.read(), "null") << cookie_;
    }
}

TEST_F(RouterTest, WhoeverChangesTheKeyKeepsTheirSession)
{
    mount_session_routes();
    mount("/rekey", "rekey", [this](Request& request) {
        key_ = "new key";
        request.flash("saved");
        return Response();
    });
    send("/set/a");
    const std::string old_cookie = cookie_;
    send("/rekey");
    EXPECT_EQ(send("/get").body.read(), "\"a\"");
    cookie_ = old_cookie;
    EXPECT_EQ(send("/get").body.read(), "null");
}

TEST_F(RouterTest, ALargeSessionIsCompressedAndOneTooLargeFailsLoudly)
{
    mount_session_routes();
    const std::string repetitive(50000, 'x');
    EXPECT_EQ(send("/set/" + repetitive).status, 200);
    EXPECT_EQ(send("/get").body.read(), '"' + repetitive + '"');
    EXPECT_EQ(send("/set/" + crypto::random_token(4000)).status, 500);
}

TEST_F(RouterTest, ASubrequestSeesTheSessionAndLeavesItAlone)
{
    mount_session_routes();
    mount("/outer", "outer", [](Request& request) {
        request.session().set("value", "unsaved");
        Request change = request.subrequest("/set/inner");
        EXPECT_EQ(request.router().endpoint_of(change), "test.set");
        EXPECT_TRUE(request.router().dispatch(change).cookies.empty());
        Request read = request.subrequest("https://elsewhere/get");
        EXPECT_EQ(read.cookie("other"), "1");
        return request.router().dispatch(read);
    });
    send("/set/a");
    EXPECT_EQ(send("/outer").body.read(), "\"unsaved\"");
}

TEST(Session, ShowsEachFlashMessageOnce)
{
    Session first;
    first.flash("one");
    first.flash("two", "error");
    Session second = Session::from_cookie(first.to_cookie("key"), "key");
    EXPECT_THAT(second.take_flashes(),
                testing::ElementsAre(testing::FieldsAre("message", "one"), testing::FieldsAre("error", "two")));
    EXPECT_TRUE(second.changed());
    EXPECT_TRUE(second.take_flashes().empty());
}

TEST(Signing, BindsAValueToItsKeyPurposeAndAge)
{
    const std::string value = sign("key", "remember", "7|x.y", std::chrono::system_clock::now() - 2h);
    EXPECT_EQ(verify("key", "remember", value, 3h), "7|x.y");
    EXPECT_FALSE(verify("key", "remember", value, 1h));
    EXPECT_FALSE(verify("key", "session", value, 3h));
    EXPECT_FALSE(verify("other", "remember", value, 3h));
}

} // namespace
} // namespace tavrinox::web
