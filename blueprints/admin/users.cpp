/*
 * Lists, creates, changes and deletes user accounts for the administrator and issues their API
 * keys. Saving and deleting answer with a message and a redirect to the list, while fetching a
 * user and generating a key answer with JSON; an unknown id gives a 404 in either case. One
 * handler saves both new and existing accounts, told apart by whether `user_id` is filled. Changes
 * to a stored account go through the store's `update`, which applies a callback to it.
 */
#include "blueprints/admin/handlers.h"
#include "platform/text/strings.h"
#include "platform/web/http_error.h"

namespace tavrinox {
namespace {

constexpr std::int64_t system_administrator_id = 1;

// Null rather than an empty text, so that an unset value can be told from an empty one.
Json optional_text(const std::optional<std::string>& value)
{
    return value ? Json(*value) : Json();
}

// Feeds the user list as well as the JSON answer, so a field added here reaches both. The password
// hash is not part of it.
Json user_record(const User& user)
{
    return {{"id", user.id},
            {"username", user.username},
            {"display_name", optional_text(user.display_name)},
            {"email", optional_text(user.email)},
            {"role", user.role},
            {"api_key", optional_text(user.api_key)}};
}

// The caller gets its own `User`, so a change to it does not reach the store; that takes `update`.
User existing_user(const Application& app, const web::Request& request)
{
    auto user = app.users.find_by_id(request.int_param("user_id"));
    if (!user)
        throw web::HttpError(404);
    return *std::move(user);
}

web::Response back_to_users(web::Request& request, const std::string& message, const std::string& category)
{
    request.flash(message, category);
    return web::redirect(request.url_for("admin.user_management"));
}

// The password's hash, made outside the user store's lock because hashing takes a tenth of a second.
std::string hash_of(const std::string& password)
{
    // `set_password` works on a user, so a throwaway one serves to get at the hash.
    User hashed;
    hashed.set_password(password);
    return hashed.password_hash;
}

// The password that a new account without one of its own gets. The secrets file is read again when the running
// configuration has none, since an administrator may have added it after the start.
std::string initial_user_password(Application& app)
{
    constexpr std::string_view name = "INITIAL_USER_PASSWORD";
    if (const std::string password = app.config.current()->secret(name); !password.empty())
        return password;
    // The configuration is asked for anew after loading, as the one used above was fetched before
    // it. The result can still be empty, and the caller has to handle that.
    app.config.begin_save().load_secrets();
    return app.config.current()->secret(name);
}

} // namespace

web::Response user_management(Application& app, web::Request& request)
{
    Json users = Json::array();
    for (const User& user : app.users.all())
        users.push_back(user_record(user));
    return render_page(app, request, "admin/user_management.html", {{"users", users}, {"active_tab", "admin"}});
}

web::Response delete_user(Application& app, web::Request& request)
{
    // Checked before the lookup, so this account is refused without asking the store.
    if (request.int_param("user_id") == system_administrator_id)
        return back_to_users(request, "Der System-Administrator kann nicht gelöscht werden.", "error");
    const User user = existing_user(app, request);
    // The account may have gone between the lookup and the removal; that counts as not found too.
    if (!app.users.remove(user.id))
        throw web::HttpError(404);
    return back_to_users(request, "Benutzer " + user.username + " gelöscht.", "success");
}

web::Response save_user(Application& app, web::Request& request)
{
    const auto field = [&](std::string_view name) { return request.form(name); };
    // A name with a space at its end would look like another account's, and an empty one like none.
    const auto posted_name = field("username");
    const std::optional<std::string> username =
        posted_name ? std::optional(text::trim(*posted_name)) : std::optional<std::string>();
    if (!username || username->empty())
        return back_to_users(request, "Der Benutzername fehlt.", "error");
    const std::string password = field("password").value_or("");
    const std::string user_id = field("user_id").value_or("");

    try {
        if (!user_id.empty()) {
            const auto role = field("role");
            if (!role)
                return back_to_users(request, "Die Rolle fehlt.", "error");
            // An id that is no number skips the update and ends in the same 404 as an unknown one.
            const auto id = text::try_integer(Json(user_id));
            // Hashed ahead of `update`, so that the callback has only values to assign. A blank
            // password gives an empty hash here, and the callback then keeps the stored one.
            const std::string new_hash = password.empty() ? std::string() : hash_of(password);
            const auto stored = id ? app.users.update(*id,
                                                      [&](User& user) {
                                                          user.username = *username;
                                                          // Assigned even when the field was not posted, which
                                                          // clears the stored value; the same goes for the
                                                          // mail address.
                                                          user.display_name = field("display_name");
                                                          user.email = field("email");
                                                          user.role = *role;
                                                          if (!new_hash.empty())
                                                              user.password_hash = new_hash;
                                                      })
                                   : std::nullopt;
            if (!stored)
                throw web::HttpError(404);
            // An administrator who sets a new password of their own stays logged in here.
            if (const User* self = app.login_manager.current_user(request); self && self->id == stored->id)
                app.login_manager.renew_login(request, *stored);
        } else {
            // Answers the usual case before the costly hash. Another request can still take the
            // name before `add`, which is what the handler for `UsernameTakenError` below is for,
            // as it is for a rename to a name in use.
            if (app.users.find_by_username(*username))
                return back_to_users(request, "Benutzername existiert bereits!", "error");
            const std::string initial = password.empty() ? initial_user_password(app) : password;
            if (initial.empty())
                return back_to_users(request,
                                     "Bitte ein Passwort vergeben: INITIAL_USER_PASSWORD ist in secrets.json nicht "
                                     "gesetzt.",
                                     "error");
            // A new account without a posted role gets "Benutzer", whereas a change to an existing
            // one is refused without a role.
            User user{.username = *username,
                      .role = field("role").value_or("Benutzer"),
                      .display_name = field("display_name"),
                      .email = field("email")};
            user.password_hash = hash_of(initial);
            app.users.add(std::move(user));
        }
    } catch (const UsernameTakenError& error) {
        return back_to_users(request, error.what(), "error");
    }
    return back_to_users(request, "Benutzerdaten gespeichert.", "success");
}

web::Response get_user(Application& app, web::Request& request)
{
    return web::json_response(user_record(existing_user(app, request)));
}

web::Response admin_generate_key(Application& app, web::Request& request)
{
    // A user holds one key, so the new one takes the place of the old. The answer is read from the
    // user that `update` returns.
    const auto stored = app.users.update(request.int_param("user_id"), [](User& user) { user.generate_api_key(); });
    if (!stored)
        throw web::HttpError(404);
    return web::json_response({{"new_key", stored->api_key.value_or("")}});
}

} // namespace tavrinox
