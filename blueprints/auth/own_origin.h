// Where a link that leaves this server, in a mail or in the practice software, must lead back to.
#pragma once

#include <string>

#include "blueprints/application.h"

namespace tavrinox {

// "scheme://host:port" of this server as the request reached it. The Host header is the client's to choose, so it
// is used only when it names this machine (one of its names or addresses, or a name that its server certificate is
// issued for); otherwise the machine's fully qualified name with the configured port.
std::string own_origin(const Application& app, const web::Request& request);

// "scheme://name:port" of this server as it is configured, for a link that somebody else is to open: the scheme of
// its TLS setting and its configured port, and the machine's fully qualified name, or, where the server certificate
// is not issued for that, the first other name that it is issued for. Nothing of a request goes into it: a Host
// header such as "localhost:6666" would lead the reader to whoever listens there on the machine that opens the link.
std::string configured_origin(const Application& app);

} // namespace tavrinox
