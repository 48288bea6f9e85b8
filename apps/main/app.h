#pragma once

#include <memory>

#include "blueprints/application.h"

namespace tavrinox {

// Opens the user database, begins to connect the archives and mounts the routes. The configuration files are the
// caller's to complete, once it serves.
// The data directory has to exist and the log to be open, and `config` and `build` have to outlive the result. A
// failing archive is logged; any other failure throws.
std::unique_ptr<Application> create_app(ConfigStore& config, const BuildData& build);

// The context of every page: `data_source_status`, the status of each source by its key, and
// `data_sources_available`, whether any of them is available. Errors of a source's status pass on.
Json inject_data_source_status(const DataSourceRegistry& registry);

} // namespace tavrinox
