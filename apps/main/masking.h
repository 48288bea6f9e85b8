// Keeps passwords, tokens and keys out of the logs.
#pragma once

#include <string>
#include <vector>

#include "platform/web/request.h"

namespace tavrinox {

// The words as a list, without the value of "--password".
std::string loggable_command_line(const std::vector<std::string>& words);

// The path and query, without reset tokens, single-sign-on tokens and API keys.
std::string loggable_target(const web::Request& request);

} // namespace tavrinox
