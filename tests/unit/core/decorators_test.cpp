/*
 * Sends requests through a real router to check the guards for login, role, selected patient and
 * API key, and the answer to a refused archive write. The fixture mounts small pages behind those
 * guards, plus helper pages that log in, select a patient and show flashes. Its send() acts as a
 * browser by carrying cookies from one response to the next request, so state set by one call
 * decides the outcome of later ones. The tests mostly compare the short text that outcome() makes
 * of a response.
 */
#include "core/decorators.h"

#include <map>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "platform/web/router.h"
#include "services/patient_session/patient_session.h"
#include "tests/unit/support/temporary_folder.h"

namespace tavrinox {
namespace {

using web::Request;
using web::Response;

// A router with the pages that the guards send to, and a browser that keeps its cookies.
class Guards : public testing::Test {
protected:
    Guards()
    {
        // The body is the endpoint's name, such as "test.admin", so a test can tell which page was
        // reached.
        const auto page = [](Request& request) { return web::text_response(request.endpoint()); };
        mount("start", "index", "/", page);
        mount("auth", "login", "/login", page);
        mount("patient", "index", "/patient/", page);

        web::RouteGroup test("test");
        // The id has to belong to a stored account, because the result of the lookup is
        // dereferenced unchecked.
        test.get("/login-as/<int:id>", "login", [this](Request& request) {
            const auto remember = request.arg("remember") ? Remember::yes : Remember::no;
            login_manager_.login_user(request, *users_.find_by_id(request.int_param("id")), remember);
            return Response();
        });
        test.get("/select/<guid>", "select", [](Request& request) {
            request.session().set("active_patient_guid", request.param("guid"));
            return Response();
        });
        // Reading takes the flashes out of the session, so each visit shows only what was added
        // since the last one.
        test.get("/flashes", "flashes", [](Request& request) {
            std::string shown;
            for (const auto& [category, text] : request.session().take_flashes())
                shown += category + ": " + text + "\n";
            return web::text_response(shown);
        });
        test.get("/whoami", "whoami", [this](Request& request) {
            const User* user = login_manager_.current_user(request);
            return web::text_response(user ? user->username : "anonymous");
        });
        test.get("/admin", "admin", page, {role_required(login_manager_, {"Admin"})});
        test.get("/login-only", "login_only", page, {login_required(login_manager_)});
        test.get("/gallery", "gallery", page, {patient_selected_required(registry_)});
        test.get("/api", "api", [](Request& request) { return web::text_response(api_user(request).username); },
                 {require_api_key(users_)});
        // Stands in for a page whose write is refused deep below it; the handlers mounted by
        // answer_errors() turn the exception into a response.
        test.get("/write-archive", "write_archive", [](Request&) -> Response {
            throw RuntimeErrorReadOnly("READ-ONLY BLOCK: Versuch auf Tabelle 'Patient' zu schreiben (Löschen).");
        });
        router_.mount(test);
        router_.answer_errors(error_answers());
        // The router keeps a pointer to login_manager_, and the handlers above keep this, so
        // neither may go before the router does.
        router_.after_request(std::bind_front(&LoginManager::update_remember_cookie, &login_manager_));
    }

    void mount(const std::string& group_name, const std::string& name, const std::string& pattern,
               const web::Handler& handler)
    {
        web::RouteGroup group(group_name);
        // "/patient/" is split into the prefix "/patient" and the pattern "/"; other patterns are
        // mounted whole with an empty prefix.
        group.get(pattern == "/patient/" ? "/" : pattern, name, handler);
        router_.mount(group, pattern == "/patient/" ? "/patient" : "");
    }

    Response send(const std::string& target, web::Headers headers = {})
    {
        std::string cookie_header;
        for (const auto& [name, value] : cookies_)
            cookie_header += name + "=" + value + "; ";
        headers.set("Cookie", cookie_header);
        Request request("GET", target, headers);
        Response response = router_.dispatch(request);
        // Only name and value are kept. Attributes such as an expiry are ignored, and a newer
        // cookie replaces the one of the same name.
        for (const web::Cookie& cookie : response.cookies)
            cookies_[cookie.name] = cookie.value;
        return response;
    }

    // Where a refusal leads, or the body of the page that was allowed.
    std::string outcome(const std::string& target, const web::Headers& headers = {})
    {
        Response response = send(target, headers);
        if (response.status == 302)
            return "-> " + response.headers.get("Location").value_or("");
        return std::to_string(response.status) + " " + response.body.read();
    }

    std::int64_t add_user(const std::string& name, const std::string& role, std::optional<std::string> key = {})
    {
        return users_.add({.username = name, .role = role, .api_key = std::move(key)}).id;
    }

    TemporaryFolder folder_;
    Paths places_{folder_.path(), folder_ / "data"};
    // A member only for the sake of its initializer: the directory has to exist before config_ and
    // users_, which are declared after it, open their files.
    bool made_data_directory_ = std::filesystem::create_directories(places_.ORVANIS_4_WEB_DIR);
    ConfigStore config_{places_};
    UserStore users_{places_.ORVANIS_4_WEB_DIR / "users.db"};
    LoginManager login_manager_{config_, users_};
    DataSourceRegistry registry_{SourceTypes{}, Json::object(), folder_ / "cache"};
    // The key is asked for through a function, so it comes from the configuration current at that
    // moment.
    web::Router router_{[this] { return config_.current()->secret_key(); }};
    std::map<std::string, std::string> cookies_;
};

TEST_F(Guards, RolesAreComparedExactly)
{
    EXPECT_EQ(outcome("/admin"), "-> /login");
    // The role guard sends an anonymous visitor to the login page without a flash and without a
    // next parameter, unlike login_required below.
    EXPECT_EQ(outcome("/flashes"), "200 ");

    // "admin" differs from the required "Admin" only in case and is still refused. Each login
    // takes the place of the previous one in the same browser.
    for (const std::string role : {"Techniker", "admin", "Haupt-Benutzer"}) {
        send(fmt::format("/login-as/{}", add_user("user-" + role, role)));
        EXPECT_EQ(outcome("/admin"), "-> /") << role;
        EXPECT_EQ(outcome("/flashes"), "200 error: Unzureichende Berechtigungen.\n") << role;
    }
    const std::int64_t admin = add_user("chefin", "Admin");
    send(fmt::format("/login-as/{}", admin));
    EXPECT_EQ(outcome("/admin"), "200 test.admin");

    // The session cookie still names the account, but the user is looked up again for each
    // request, so removal takes effect at once.
    users_.remove(admin);
    EXPECT_EQ(outcome("/admin"), "-> /login");
}

TEST_F(Guards, AnAnonymousRequestIsAskedToLogInAndComesBack)
{
    // The whole target is escaped once more for the next parameter: the "%C3" already in it
    // becomes "%25C3", and decoding once gives back the address that was asked for.
    EXPECT_EQ(outcome("/login-only?a=1&b=%C3%A4"), "-> /login?next=%2Flogin-only%3Fa%3D1%26b%3D%25C3%25A4");
    EXPECT_EQ(outcome("/flashes"), "200 message: Please log in to access this page.\n");
    send(fmt::format("/login-as/{}", add_user("anna", "Benutzer")));
    EXPECT_EQ(outcome("/login-only"), "200 test.login_only");
}

TEST_F(Guards, OnlyTheSelectedPatientsGuidCounts)
{
    EXPECT_EQ(outcome("/gallery"), "-> /patient/");
    EXPECT_EQ(outcome("/flashes"), "200 ");
    // registry_ has no sources at all, so the guard is satisfied by the guid in the session and
    // does not look the patient up.
    send("/select/guid-1");
    EXPECT_EQ(outcome("/gallery"), "200 test.gallery");
}

TEST_F(Guards, AnApiKeyIsTakenFromTheHeaderElseFromTheQuery)
{
    const std::string key = "Abc-_123";
    add_user("praxis", "Benutzer", key);
    const auto with_header = [](const std::string& value) { return web::Headers{{"x-api-key", value}}; };
    const std::string missing =
        R"(401 {"error":"unauthorized","message":"API-Key fehlt. Bitte nutzen Sie den X-API-KEY Header."})";
    const std::string invalid = R"(401 {"error":"unauthorized","message":"Ungültiger API-Key."})";

    EXPECT_EQ(outcome("/api", with_header(key)), "200 praxis");
    EXPECT_EQ(outcome("/api", with_header("abc-_123")), invalid);
    // An empty header counts as absent and lets the query parameter through. A wrong one does not:
    // the next line is refused although the query holds the right key.
    EXPECT_EQ(outcome("/api?api_key=" + key, with_header("")), "200 praxis");
    EXPECT_EQ(outcome("/api?api_key=" + key, with_header("falsch")), invalid);
    EXPECT_EQ(outcome("/api?api_key="), missing);
    EXPECT_EQ(outcome("/api"), missing);
    // Requests with an API key leave no session cookie behind, whether they were accepted or
    // refused.
    EXPECT_EQ(cookies_.count("session"), 0);
}

TEST_F(Guards, ADeletedAccountNeverLogsInAgain)
{
    const std::int64_t anna = add_user("anna", "Benutzer");
    send(fmt::format("/login-as/{}?remember=1", anna));
    EXPECT_EQ(outcome("/whoami"), "200 anna");
    // Copied while both the session and the remember cookie are valid, to be replayed after the
    // account is gone.
    const auto remembered = cookies_;
    EXPECT_TRUE(remembered.contains("remember_token"));

    // Without a session, the remember cookie alone has to log anna in again.
    cookies_.erase("session");
    EXPECT_EQ(outcome("/whoami"), "200 anna");

    users_.remove(anna);
    // A new account follows the removal at once. If it were given anna's old id, the replayed
    // cookies would log in as an Admin.
    add_user("bernd", "Admin");
    cookies_ = remembered;
    EXPECT_EQ(outcome("/whoami"), "200 anonymous");
    // The first replay tests the old session together with the token; this one leaves the token on
    // its own.
    cookies_.erase("session");
    EXPECT_EQ(outcome("/whoami"), "200 anonymous");
}

TEST_F(Guards, AWriteToAnArchiveIsRefusedWithItsReason)
{
    // Capturing has to start before the request, since the warning is written while the exception
    // is being answered.
    testing::internal::CaptureStderr();
    EXPECT_EQ(outcome("/write-archive"),
              R"(403 {"status":"error","message":"READ-ONLY BLOCK: Versuch auf Tabelle 'Patient' zu schreiben )"
              R"((Löschen).","detail":"Änderungen an der Orvanis-Archivdatenbank sind technisch untersagt."})");
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::HasSubstr("WARNING in extensions: Ein Benutzer hat versucht, schreibgeschützte Daten zu "
                                   "ändern: READ-ONLY BLOCK: Versuch auf Tabelle 'Patient'"));
}

} // namespace
} // namespace tavrinox
