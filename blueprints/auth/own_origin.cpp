/*
 * Builds the scheme, host and port that links to this server begin with, in two ways. One starts
 * from a request and keeps its origin if the host passes a check against the machine's names,
 * addresses and certificate; the other works from the settings, the host name and the certificate
 * alone. Both fall back to the fully qualified host name, and an unreadable certificate does not
 * fail the caller.
 */
#include "blueprints/auth/own_origin.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

#include "platform/crypto/certificate.h"
#include "platform/os/environment.h"
#include "platform/os/files.h"
#include "platform/text/strings.h"

namespace tavrinox {
namespace {

// Brackets are handled first, because the colons of an IPv6 address would otherwise be taken for
// the port's: "[::1]:8443" gives "::1", and "praxis:8443" gives "praxis".
std::string host_without_port(std::string_view host)
{
    if (host.starts_with('[')) {
        const std::size_t end = host.find(']');
        return std::string(host.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    }
    return std::string(host.substr(0, host.find(':')));
}

bool is_own_name(const Application& app, const std::string& host)
{
    std::vector<std::string> names{"localhost", "127.0.0.1", "::1", os::host_name(), os::fully_qualified_host_name()};
    std::ranges::move(os::interface_addresses(), std::back_inserter(names));
    if (std::ranges::any_of(names,
                            [&](const std::string& name) { return text::equals_ignoring_ascii_case(name, host); }))
        return true;
    // The certificate is consulted only when no local name or address matched; failing to read it
    // counts as no match.
    const SslSettings ssl = app.config.current()->ssl();
    try {
        return ssl.enabled && crypto::certificate_covers_host(os::read_file(ssl.certfile), host);
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

std::string own_origin(const Application& app, const web::Request& request)
{
    if (is_own_name(app, host_without_port(request.host())))
        return request.origin();
    return fmt::format("{}://{}:{}", request.scheme(), os::fully_qualified_host_name(),
                       app.config.current()->server().port);
}

std::string configured_origin(const Application& app)
{
    // One settings snapshot supplies both the TLS values and the port, so a configuration change
    // in between cannot mix two states.
    const auto settings = app.config.current();
    const SslSettings ssl = settings->ssl();
    std::string name = os::fully_qualified_host_name();
    if (ssl.enabled) {
        try {
            const std::string certificate = os::read_file(ssl.certfile);
            if (!crypto::certificate_covers_host(certificate, name)) {
                const auto names = crypto::certificate_host_names(certificate);
                // A wildcard is a pattern and no host that a link can name, and "localhost" would
                // mean the reader's own machine. If no other name remains, the machine's name
                // stays.
                const auto usable = std::ranges::find_if(names, [](const std::string& candidate) {
                    return candidate != "localhost" && !candidate.starts_with('*');
                });
                if (usable != names.end())
                    name = *usable;
            }
        } catch (const std::exception&) {
            // Without a readable certificate the machine's name is the best there is.
        }
    }
    return fmt::format("{}://{}:{}", ssl.enabled ? "https" : "http", name, settings->server().port);
}

} // namespace tavrinox
