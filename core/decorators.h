// The guards that decide whether a request reaches its handler. What they are given must outlive them.
#pragma once

#include <string>
#include <vector>

#include "core/extensions.h"
#include "platform/web/route_group.h"

namespace tavrinox {

// Sends an anonymous request to the login page, with a message and the requested address in `next`.
web::Guard login_required(const LoginManager& login_manager);

// Sends an anonymous request to the login page, and a user of another role to the start page.
web::Guard role_required(const LoginManager& login_manager, std::vector<std::string> roles);

// Answers 401 unless the header "X-API-KEY", or failing that the parameter "api_key", holds an account's key.
web::Guard require_api_key(const UserStore& users);

// The owner of the key, in a handler behind `require_api_key`.
const User& api_user(web::Request& request);

// Sends every request to the start page while the configuration has no true `DB_AVAILABLE`.
web::Guard db_conn_required(const ConfigStore& config);

} // namespace tavrinox
