#include "blueprints/auth/routes.h"

#include <algorithm>

#include "blueprints/auth/own_origin.h"
#include "blueprints/auth/sso.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/random.h"
#include "platform/logging/logging.h"
#include "platform/text/strings.h"
#include "services/patient_session/patient_session.h"

namespace tavrinox {
namespace {

constexpr std::size_t reset_token_bytes = 48;
constexpr std::chrono::minutes reset_token_lifetime{30};
constexpr std::size_t reset_password_minimum = 6;
constexpr std::size_t changed_password_minimum = 5;

web::Response redirect_to_login(web::Request& request)
{
    return web::redirect(request.url_for("auth.login"));
}

// Where a login goes on: the page that sent the browser to log in, when `next` names one of this program's own
// paths, else the start page. Anything that a browser could take for another host is refused: "//host",
// "/\\host" (browsers read backslashes as slashes) and control characters.
std::string page_after_login(web::Request& request)
{
    const std::string next = request.arg("next").value_or("");
    const bool is_local = next.starts_with('/') && !next.starts_with("//") && std::ranges::none_of(next, [](char c) {
                              return c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
                          });
    return is_local ? next : request.url_for("start.index");
}

web::Response login_page(Application& app, web::Request& request)
{
    return render_page(app, request, "auth/login.html", {{"active_tab", "start"}});
}

// A name as the log shows it: quoted, with its control characters escaped so that it cannot begin a line of its own.
std::string shown_username(const std::string& username)
{
    if (text::count_code_points(username) > LoginManager::max_username_length)
        return fmt::format("(ein Name von {} Bytes)", username.size());
    return text::dump_json(Json(username));
}

web::Response login(Application& app, web::Request& request)
{
    if (request.method() != "POST")
        return login_page(app, request);
    // On a shared workstation the next user must not inherit the patient whom the one before had selected.
    clear_active_patient(request.session());
    const std::string username = request.form("username").value_or("");
    const auto user =
        app.login_manager.authenticate(username, request.form("password").value_or(""), request.remote_address());
    if (!user) {
        logging::warning("Fehlgeschlagene Anmeldung als {} von {}", shown_username(username), request.remote_address());
        request.flash("Ungültige Anmeldedaten", "error");
        web::Response page = login_page(app, request);
        page.hold_back = app.login_manager.refusal_hold_back(request.remote_address());
        return page;
    }
    const bool remember = !request.form("remember").value_or("").empty();
    app.login_manager.login_user(request, *user, remember ? Remember::yes : Remember::no);
    return web::redirect(page_after_login(request));
}

web::Response logout(Application& app, web::Request& request)
{
    clear_recent_patients(request.session());
    // Like the patient's own logout, which needs a login: an anonymous visitor keeps the selected patient.
    if (app.login_manager.current_user(request))
        clear_active_patient(request.session());
    app.login_manager.logout_user(request);
    request.flash("Erfolgreich abgemeldet.", "info");
    return redirect_to_login(request);
}

void send_reset_mail(Application& app, web::Request& request, const User& user, const std::string& token)
{
    const std::string link = configured_origin(app) + request.url_for("auth.reset_password", {{"token", token}});
    const Json account = {{"username", user.username},
                          {"display_name", user.display_name ? Json(*user.display_name) : Json()}};
    try {
        const std::string html =
            render_template(app, request, "mail/reset_password.html", {{"user", account}, {"reset_link", link}});
        const std::string name = user.display_name.value_or("").empty() ? user.username : *user.display_name;
        const std::string plain = fmt::format(
            "Hallo {},\n\nfür Ihr Konto wurde eine Passwort-Zurücksetzung angefordert.\n\nPasswort zurücksetzen: {}\n\n"
            "Der Link ist 30 Minuten gültig.\nFalls Sie dies nicht angefordert haben, ignorieren Sie diese E-Mail.\n",
            name, link);
        app.mail_service.send_mail(user.email.value_or(""), "Passwort zurücksetzen", plain, html);
    } catch (const std::exception& error) {
        logging::error("Reset-Mail Fehler: {}", error.what());
    }
}

web::Response forgot_password(Application& app, web::Request& request)
{
    if (request.method() != "POST")
        return render_page(app, request, "auth/forgot_password.html");
    const std::string email = text::trim(request.form("email").value_or(""));
    // Limited, so that nobody can flood a mailbox or the mail server; the answer is the same either way.
    const bool may_send = app.login_manager.may_send_reset_mail(request.remote_address(), email);
    if (!may_send)
        logging::warning("Zu viele Anfragen zum Zurücksetzen des Passworts von {}", request.remote_address());
    if (const auto user = may_send ? app.users.find_by_email(email) : std::nullopt) {
        const std::string token = crypto::random_token(reset_token_bytes);
        const auto stored = app.users.update(user->id, [&](User& account) {
            account.reset_token = crypto::sha256_hex(token);
            account.reset_token_created = text::utc_now();
        });
        if (stored)
            send_reset_mail(app, request, *stored, token);
    }
    request.flash("Falls ein passender Benutzer gefunden wurde, wurde eine E-Mail versendet.", "info");
    return redirect_to_login(request);
}

web::Response invalid_reset_link(web::Request& request)
{
    request.flash("Ungültiger Reset-Link.", "error");
    return redirect_to_login(request);
}

web::Response reset_password(Application& app, web::Request& request)
{
    const std::string token = request.param("token");
    const std::string digest = crypto::sha256_hex(token);
    const auto user = app.users.find_by_reset_token(digest);
    if (!user || !user->reset_token_created)
        return invalid_reset_link(request);
    // A time in the future is no more to be trusted than one long past.
    const auto age = text::time_between(*user->reset_token_created, text::utc_now());
    if (age > reset_token_lifetime || age < decltype(age)::zero()) {
        request.flash("Der Reset-Link ist abgelaufen.", "error");
        return redirect_to_login(request);
    }
    if (request.method() != "POST")
        return render_page(app, request, "auth/reset_password.html", {{"token", token}});

    const std::string password = request.form("password").value_or("");
    if (text::count_code_points(password) < reset_password_minimum) {
        request.flash("Passwort zu kurz.", "error");
        return web::redirect(request.target());
    }
    User hashed;
    hashed.set_password(password);
    // The token is checked again where it is cleared, so that of two requests that race only one uses it.
    bool used = false;
    app.users.update(user->id, [&](User& account) {
        if (account.reset_token != digest)
            return;
        account.password_hash = hashed.password_hash;
        account.reset_token.reset();
        account.reset_token_created.reset();
        used = true;
    });
    if (!used)
        return invalid_reset_link(request);
    request.flash("Passwort erfolgreich geändert.", "success");
    return redirect_to_login(request);
}

web::Response password_refused(const char* message)
{
    return web::json_response({{"success", false}, {"message", message}}, 400);
}

web::Response change_password(Application& app, web::Request& request)
{
    const Json body = web::json_body(request);
    const Json& current = text::field(body, "current_password");
    const Json& wanted = text::field(body, "new_password");
    const auto is_text = [](const Json& value) { return value.is_null() || value.is_string(); };
    if (!body.is_object() || !is_text(current) || !is_text(wanted) || !text::truthy(current) || !text::truthy(wanted))
        return password_refused("Bitte alle Felder ausfüllen.");
    const std::string new_password = wanted.get<std::string>();
    if (text::count_code_points(new_password) < changed_password_minimum)
        return password_refused("Das neue Passwort muss mindestens 5 Zeichen lang sein.");
    const User& user = current_user(app, request);
    if (!user.check_password(current.get<std::string>()))
        return password_refused("Das aktuelle Passwort ist falsch.");

    User hashed;
    hashed.set_password(new_password);
    // The change ends the account's other logins, but not this one.
    if (const auto changed =
            app.users.update(user.id, [&](User& account) { account.password_hash = hashed.password_hash; }))
        app.login_manager.renew_login(request, *changed);
    return web::json_response({{"success", true}, {"message", "Passwort wurde geändert."}});
}

// Anybody may post these forms, which hold a few short fields.
constexpr std::uint64_t max_form_size = std::uint64_t{64} << 10;

} // namespace

web::RouteGroup auth_bp(Application& app)
{
    web::RouteGroup group{"auth"};
    group.route({"GET", "POST"}, "/login", "login", with(app, login), {},
                web::CrossSite::refuse_changes_without_cookies_too);
    group.limit_body("login", max_form_size);
    // A logout ends the login of this browser, its remembered login too, so no other site's link may do it.
    group.get("/logout", "logout", with(app, logout), {}, web::CrossSite::refuse_all);
    group.route({"GET", "POST"}, "/forgot-password", "forgot_password", with(app, forgot_password));
    group.limit_body("forgot_password", max_form_size);
    group.route({"GET", "POST"}, "/reset-password/<token>", "reset_password", with(app, reset_password));
    group.limit_body("reset_password", max_form_size);
    // The practice software asks for a single sign-on with its key, and then opens the login in a browser.
    group.post("/api/create_sso_session", "create_sso_session", with(app, create_sso_session), {require_api_key(app)},
               web::CrossSite::allow);
    group.get("/sso/login/<token>", "sso_login", with(app, sso_login), {}, web::CrossSite::allow);
    group.post("/api/change_password", "change_password", with(app, change_password), {login_required(app)});
    return group;
}

} // namespace tavrinox
