#include "platform/net/http_client.h"

#include <future>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "tests/unit/support/scripted_http_server.h"
#include "tests/unit/support/temporary_folder.h"
#include "tests/unit/support/tls_test_server.h"

namespace tavrinox::net {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using Received = ScriptedHttpServer::Received;

std::string ok(const std::string& body = "ok")
{
    return ScriptedHttpServer::answer(200, body);
}

std::string redirect_to(int status, const std::string& location)
{
    return ScriptedHttpServer::answer(status, "", {"Location: " + location});
}

TEST(HttpClientTest, SendsQueryHeadersAndBodiesAsGiven)
{
    ScriptedHttpServer server([](const Received&) { return ok(); });
    HttpClient client({.headers = {{"X-API-Key", "secret"}}});

    client.send({.url = server.url("/api/patients"), .query = {{"limit", "20"}, {"q", "Müller & Söhne=1/2"}}});
    client.send({.method = HttpMethod::post,
                 .url = server.url("/api/volume/prepare"),
                 .body = R"({"path":"a::b"})",
                 .content_type = "application/json"});
    client.send({.method = HttpMethod::post, .url = server.url("/api/volume/cache/clear?path=x")});

    const auto received = server.received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].method, "GET");
    EXPECT_EQ(received[0].target, "/api/patients?limit=20&q=M%C3%BCller+%26+S%C3%B6hne%3D1%2F2");
    EXPECT_EQ(received[0].headers.at("x-api-key"), "secret");
    EXPECT_FALSE(received[0].has_header("content-type"));
    EXPECT_EQ(received[1].method, "POST");
    EXPECT_EQ(received[1].headers.at("content-type"), "application/json");
    EXPECT_EQ(received[1].body, R"({"path":"a::b"})");
    EXPECT_FALSE(received[1].has_header("expect"));
    EXPECT_EQ(received[2].target, "/api/volume/cache/clear?path=x");
    EXPECT_EQ(received[2].headers.at("content-length"), "0");
    EXPECT_FALSE(received[2].has_header("content-type"));
}

TEST(HttpClientTest, SendsBasicAuthToTheTrustedOriginOnly)
{
    ScriptedHttpServer elsewhere([](const Received&) { return ok(); });
    ScriptedHttpServer origin([&](const Received& request) {
        return request.target == "/away" ? redirect_to(302, elsewhere.url("/landed")) : ok();
    });
    HttpClient client({.headers = {{"Authorization-Token", "t"}},
                       .basic_auth = BasicAuth{"Aladdin", "open sesame"},
                       .trusted_origin = origin.url("/api/v1/releases")});

    client.send({.url = origin.url("/here")});
    client.send({.url = origin.url("/away")});
    client.send({.url = elsewhere.url("/direct")});

    // The example of the basic authentication scheme's own definition.
    EXPECT_EQ(origin.received().at(0).headers.at("authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(origin.received().at(1).headers.at("authorization-token"), "t");
    for (const Received& request : elsewhere.received()) {
        EXPECT_FALSE(request.has_header("authorization")) << request.target;
        EXPECT_FALSE(request.has_header("authorization-token")) << request.target;
    }
    EXPECT_EQ(elsewhere.received().size(), 2u);
}

TEST(HttpClientTest, FollowsRedirectsByHandAsBrowsersDo)
{
    ScriptedHttpServer server([](const Received& request) {
        if (request.target == "/see-other")
            return redirect_to(303, "/result");
        if (request.target == "/temporary")
            return redirect_to(307, "/result");
        if (request.target == "/relative/a")
            return redirect_to(301, "b?x=1");
        if (request.target == "/loop")
            return redirect_to(302, "/loop");
        return ok(request.method + " " + request.body);
    });
    HttpClient client({.headers = {{"X-API-Key", "k"}}, .max_redirects = 3});
    auto post = [&](const std::string& target) {
        return client.send(
            {.method = HttpMethod::post, .url = server.url(target), .body = "data", .content_type = "text/plain"});
    };

    const HttpResponse see_other = post("/see-other");
    EXPECT_EQ(see_other.body, "GET ");
    EXPECT_EQ(see_other.url, server.url("/result"));
    EXPECT_EQ(post("/temporary").body, "POST data");
    EXPECT_EQ(client.send({.url = server.url("/relative/a")}).url, server.url("/relative/b?x=1"));
    EXPECT_THROW(client.send({.url = server.url("/loop")}), HttpError);
    for (const Received& request : server.received())
        EXPECT_EQ(request.headers.at("x-api-key"), "k") << request.target;
    EXPECT_EQ(server.received().at(1).headers.count("content-type"), 0u);
}

TEST(HttpClientTest, ErrorStatusesAreAnswersUntilRaised)
{
    ScriptedHttpServer server([](const Received&) { return ScriptedHttpServer::answer(404, "missing"); });
    HttpClient client({});

    const HttpResponse response = client.send({.url = server.url("/api/patient/x?q=Name")});
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "missing");
    EXPECT_EQ(response.header("CONTENT-TYPE"), "text/plain");
    try {
        response.raise_for_status();
        FAIL() << "no error";
    } catch (const HttpStatusError& error) {
        EXPECT_EQ(error.status(), 404);
        EXPECT_EQ(error.url(), server.url("/api/patient/x?q=Name"));
        EXPECT_THAT(error.what(), testing::Not(HasSubstr("Name")));
    }
}

TEST(HttpClientTest, AnErrorStatusNamesItsCodeKindReasonAndAddress)
{
    struct Case {
        std::string status_line;
        std::string message;
    };
    for (const Case& answered : std::vector<Case>{
             {"HTTP/1.1 500 Internal Server Error", "HTTP-Fehler 500 (Serverfehler: Internal Server Error) von {}"},
             {"HTTP/1.1 401 Unauthorized", "HTTP-Fehler 401 (Clientfehler: Unauthorized) von {}"},
             {"HTTP/1.1 503 Dienst nicht verfügbar ", "HTTP-Fehler 503 (Serverfehler: Dienst nicht verfügbar) von {}"},
             // A reply without a reason phrase, as HTTP/2 always is.
             {"HTTP/1.1 418", "HTTP-Fehler 418 (Clientfehler) von {}"},
         }) {
        ScriptedHttpServer server(
            [&](const Received&) { return answered.status_line + "\r\nContent-Length: 0\r\n\r\n"; });
        try {
            HttpClient({}).send({.url = server.url("/json?u=geheim")}).raise_for_status();
            ADD_FAILURE() << answered.status_line;
        } catch (const HttpStatusError& error) {
            EXPECT_EQ(error.what(), fmt::format(fmt::runtime(answered.message), server.url("/json")));
        }
    }
}

TEST(HttpClientTest, KeepsConnectionsOpenAcrossRequestsAndThreads)
{
    ScriptedHttpServer server([](const Received&) { return ok(); });
    HttpClient client({});

    for (int i = 0; i < 10; ++i)
        client.send({.url = server.url("/sequential")});
    EXPECT_EQ(server.connections(), 1);

    std::vector<std::future<void>> threads;
    for (int t = 0; t < 4; ++t)
        threads.push_back(std::async(std::launch::async, [&] {
            for (int i = 0; i < 25; ++i)
                EXPECT_EQ(client.send({.url = server.url("/parallel")}).body, "ok");
        }));
    for (auto& thread : threads)
        thread.get();
    EXPECT_LE(server.connections(), 4);
    EXPECT_EQ(client.connections_opened(), static_cast<std::uint64_t>(server.connections()));

    client.close();
    client.send({.url = server.url("/after-close")});
    EXPECT_EQ(client.connections_opened(), static_cast<std::uint64_t>(server.connections()));
}

TEST(HttpClientTest, APeerThatStallsDiesOrBabblesCostsAnErrorAndItsTimeOut)
{
    ScriptedHttpServer* self = nullptr;
    ScriptedHttpServer server([&](const Received& request) -> std::string {
        if (request.target == "/stall") {
            self->stall();
            return "";
        }
        if (request.target == "/stall-body") {
            // Promises more than it sends, then says nothing.
            return "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial";
        }
        if (request.target == "/die")
            return "";
        if (request.target == "/nonsense")
            return "\x16\x03\x01 what is this\r\n\r\n";
        return ok();
    });
    self = &server;
    HttpClient client({.timeout = 1s});

    for (const char* target : {"/stall", "/stall-body", "/die", "/nonsense"})
        EXPECT_THROW(client.send({.url = server.url(target)}), HttpError) << target;
    EXPECT_EQ(client.send({.url = server.url("/fine")}).body, "ok");

    // No scheme and host, another protocol, nobody listening.
    for (const char* url : {"/api/health", "ftp://127.0.0.1/x", "http://127.0.0.1:1/"})
        EXPECT_THROW(client.send({.url = url}), HttpError) << url;
}

TEST(HttpClientTest, ATimeOutBoundsTheWholeAnswerThatIsHeldAndTheHeadersOfADownload)
{
    const std::string body(40, 'x');
    ScriptedHttpServer server([&](const Received&) { return ok(body); });
    const std::size_t head_size = ok(body).size() - body.size();
    HttpClient client({.timeout = 1s});
    const auto ignored = [](std::string_view) { };

    // Five bytes a second: the headers alone take longer than the time-out.
    server.trickle_after(12, 200ms);
    EXPECT_THROW(client.send({.url = server.url("/file")}), HttpTimeoutError);
    EXPECT_THROW(client.download({.url = server.url("/file")}, ignored), HttpTimeoutError);

    // Headers at once and a body that keeps coming: in memory it must be whole in time, in a download it may take
    // longer.
    server.trickle_after(head_size, 50ms);
    EXPECT_THROW(client.send({.url = server.url("/file")}), HttpTimeoutError);
    std::string streamed;
    EXPECT_EQ(client.download({.url = server.url("/file")}, [&](std::string_view piece) { streamed += piece; }).status,
              200);
    EXPECT_EQ(streamed, body);
}

TEST(HttpClientTest, DownloadsStreamSuccessfulBodiesOnly)
{
    const std::string large(3 << 20, 'x');
    ScriptedHttpServer server([&](const Received& request) {
        if (request.target == "/moved")
            return redirect_to(302, "/file");
        if (request.target == "/file")
            return ok(large);
        return ScriptedHttpServer::answer(500, "broken");
    });
    HttpClient client({.max_body_size = 1 << 20});

    std::string streamed;
    int pieces = 0;
    const HttpResponse response = client.download({.url = server.url("/moved")}, [&](std::string_view piece) {
        streamed += piece;
        ++pieces;
    });
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(streamed, large);
    EXPECT_GT(pieces, 1);

    const HttpResponse failed =
        client.download({.url = server.url("/other")}, [](std::string_view) { FAIL() << "an error's body"; });
    EXPECT_EQ(failed.body, "broken");

    EXPECT_THROW(client.send({.url = server.url("/file")}), AnswerTooLargeError);
    EXPECT_THROW(client.download({.url = server.url("/file")},
                                 [](std::string_view) { throw ValueError("digest does not match"); }),
                 ValueError);
}

TEST(HttpClientTest, APeerThatSendsWithoutEndIsHeardOnlyToTheLimits)
{
    const std::string endless(8 << 20, 'x');
    ScriptedHttpServer server([&](const Received& request) {
        if (request.target == "/refused")
            return ScriptedHttpServer::answer(500, endless);
        if (request.target == "/moved")
            return ScriptedHttpServer::answer(302, endless, {"Location: /fine"});
        // It says how much it will send before sending it.
        if (request.target == "/declared")
            return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n{");
        return ok();
    });
    HttpClient client({.timeout = 2s, .max_body_size = 1 << 20});
    // Compared whole, not printed.
    const auto is_start = [&](const std::string& body) { return body == endless.substr(0, 64 << 10); };
    const auto ignored = [](std::string_view) { };

    EXPECT_TRUE(is_start(client.send({.url = server.url("/refused")}).body));
    EXPECT_TRUE(is_start(client.download({.url = server.url("/refused")}, ignored).body));
    EXPECT_TRUE(is_start(client.download_spooled({.url = server.url("/refused")}, 1 << 30).response.body));
    EXPECT_EQ(client.send({.url = server.url("/moved")}).body, "ok");
    EXPECT_THROW(client.send({.url = server.url("/declared")}), AnswerTooLargeError);
    EXPECT_EQ(client.send({.url = server.url("/fine")}).body, "ok");
}

TEST(HttpClientTest, EncodesUrlsAsFormsAndBrowsersDo)
{
    EXPECT_EQ(form_encode({{"q", "Müller"}, {"a b", "1+1 %20"}, {"empty", ""}}),
              "q=M%C3%BCller&a+b=1%2B1+%2520&empty=");

    const std::vector<std::pair<std::string, std::string>> origins = {
        {"HTTP://Example.COM/x?y", "http://example.com:80"},
        {"https://host:8443/api/", "https://host:8443"},
        {"https://host", "https://host:443"},
        {"http://[::1]:81/", "http://[::1]:81"},
        {"/api/health", ""},
        {"host/api", ""},
        {"ftp://host/", ""},
    };
    for (const auto& [url, origin] : origins)
        EXPECT_EQ(origin_of(url), origin) << url;
}

// Records the API key of every request it answers.
class KeyRecordingServer {
public:
    KeyRecordingServer(const TemporaryFolder& folder, const crypto::CertifiedKey& identity, const std::string& name)
        : server_(folder.path(), identity, name, [this](web::RouteGroup& group) {
            group.get("/hello", "hello", [this](web::Request& request) {
                const std::scoped_lock lock(mutex_);
                keys_.push_back(request.header("X-API-Key").value_or(""));
                return web::text_response("hello");
            });
        })
    {
    }

    std::string url(const std::string& host = "localhost") const { return server_.url("/hello", host); }
    std::vector<std::string> keys_received() const
    {
        const std::scoped_lock lock(mutex_);
        return keys_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> keys_;
    TlsTestServer server_;
};

TEST(HttpClientTlsTest, APinnedAuthorityIsTheOnlyOneTrusted)
{
    const TestAuthorities& authorities = TestAuthorities::get();
    TemporaryFolder folder;
    KeyRecordingServer pinned_server(folder, authorities.pinned_server, "pinned");
    KeyRecordingServer other_server(folder, authorities.other_server, "other");
    write_text_file(folder / "pinned_ca.crt", authorities.pinned_ca.certificate);
    write_text_file(folder / "other_ca.crt", authorities.other_ca.certificate);
    // The machine trusts the other authority, which must not count once one is pinned.
    const SystemTrust system_trust(folder / "other_ca.crt");

    const std::vector<HttpHeader> key = {{"X-API-Key", "secret"}};
    HttpClient pinned_by_file(
        {.verification = TlsVerification::pinned, .ca_file = folder / "pinned_ca.crt", .headers = key});
    HttpClient pinned_in_memory(
        {.verification = TlsVerification::pinned, .ca_pem = authorities.pinned_ca.certificate, .headers = key});
    HttpClient system({.headers = key});
    HttpClient unverified({.verification = TlsVerification::off, .headers = key});

    for (HttpClient* client : {&pinned_by_file, &pinned_in_memory}) {
        EXPECT_EQ(client->send({.url = pinned_server.url()}).body, "hello");
        EXPECT_THROW(client->send({.url = other_server.url()}), HttpError);
        EXPECT_THROW(client->send({.url = pinned_server.url("127.0.0.1")}), HttpError);
    }
    EXPECT_EQ(system.send({.url = other_server.url()}).body, "hello");
    EXPECT_THROW(system.send({.url = pinned_server.url()}), HttpError);
    EXPECT_EQ(unverified.send({.url = pinned_server.url("127.0.0.1")}).body, "hello");

    EXPECT_THAT(pinned_server.keys_received(), ElementsAre("secret", "secret", "secret"));
    EXPECT_THAT(other_server.keys_received(), ElementsAre("secret"));
    EXPECT_THROW(HttpClient({.verification = TlsVerification::pinned}), ValueError);
}

} // namespace
} // namespace tavrinox::net
