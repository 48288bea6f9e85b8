#pragma once

#include <memory>

#include "blueprints/application.h"

namespace tavrinox {

// Opens the log and the user database, connects the archives and mounts the routes. The data directory has to
// exist, and `config` has to outlive the result. A failing archive is logged; any other failure throws.
std::unique_ptr<Application> create_app(ConfigStore& config);

} // namespace tavrinox
