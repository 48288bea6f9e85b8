// The handlers of the administration routes, each behind the administrator's guard.
#pragma once

#include <optional>
#include <string>

#include "blueprints/application.h"

namespace tavrinox {

// Users and their API keys.
web::Response user_management(Application& app, web::Request& request);
web::Response delete_user(Application& app, web::Request& request);
web::Response save_user(Application& app, web::Request& request);
web::Response get_user(Application& app, web::Request& request);
web::Response admin_generate_key(Application& app, web::Request& request);

// The settings page and its form.
web::Response settings(Application& app, web::Request& request);
web::Response save_settings(Application& app, web::Request& request);
web::Response test_mail(Application& app, web::Request& request);

// The data-source dialog.
web::Response save_data_sources(Application& app, web::Request& request);
web::Response test_data_source(Application& app, web::Request& request);
web::Response validate_data_source(Application& app, web::Request& request);

// The folder browser and the key generator.
web::Response browse_directory(Application& app, web::Request& request);
web::Response generate_secret(Application& app, web::Request& request);

// Brings the voice server of `host` in line with the VOICE and SSL sections of `new_config`: stops the running one
// and, when VOICE.ENABLED is true, starts one on VOICE.PORT. Returns what the administrator must be told when the
// server should run but does not, also when there is no host; a failure to stop is only logged.
std::optional<std::string> apply_voice_server_runtime(VoiceServerHost* host, const Json& new_config);

} // namespace tavrinox
