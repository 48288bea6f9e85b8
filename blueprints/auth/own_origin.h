// Where a link that leaves this server, in a mail or in the practice software, must lead back to.
#pragma once

#include <string>

#include "blueprints/application.h"

namespace tavrinox {

// "scheme://host:port" of this server as the request reached it. The Host header is the client's to choose, so it
// is used only when it names this machine (one of its names or addresses, or a name that its server certificate is
// issued for); otherwise the machine's fully qualified name with the configured port.
std::string own_origin(const Application& app, const web::Request& request);

} // namespace tavrinox
