#include "core/certificates/certificates.h"

#include <algorithm>

#include "core/certificates/certificate_store.h"
#include "platform/crypto/certificate.h"
#include "platform/logging/logging.h"
#include "platform/os/environment.h"
#include "platform/os/file.h"
#include "platform/os/files.h"
#include "platform/text/strings.h"

namespace tavrinox {
namespace {

crypto::CertificateRequest request_for(std::string common_name, int valid_days)
{
    return {.country = "DE", .state = "Berlin", .common_name = std::move(common_name), .valid_days = valid_days};
}

std::vector<std::string> machine_names()
{
    std::vector<std::string> names{"localhost", os::host_name()};
    if (auto full_name = os::fully_qualified_host_name(); full_name != names.back())
        names.push_back(std::move(full_name));
    return names;
}

void save(const crypto::CertifiedKey& pair, const os::Path& certfile, const os::Path& keyfile)
{
    // An old certificate beside the new key would pass for a complete pair.
    std::filesystem::remove(certfile);
    os::write_file_atomically(keyfile, pair.key, os::Access::owner_only);
    os::write_file_atomically(certfile, pair.certificate, os::Access::owner_only);
}

} // namespace

web::TlsOptions setup_ssl(const SslSettings& settings)
{
    if (!os::path_exists(settings.cacertfile) || !os::path_exists(settings.cakeyfile))
        generate_ca_cert(settings.cacertfile, settings.cakeyfile);

    if (!os::path_exists(settings.certfile) || !os::path_exists(settings.keyfile)) {
        logging::info("Generating self-signed certificate...");
        generate_server_cert_signed_by_ca(settings.certfile, settings.keyfile, settings.cacertfile, settings.cakeyfile);
        logging::info("Certificate created at: {}", os::utf8_of(settings.certfile));
    }

    if (os::is_windows)
        trust_in_windows_store(settings.cacertfile);
    else
        logging::info("Damit Browser dem Server vertrauen, dort diese CA importieren: {}",
                      os::utf8_of(settings.cacertfile));

    web::TlsOptions options{settings.certfile, settings.keyfile};
    if (settings.client_cert_required)
        options.client_ca_file = settings.cacertfile;
    return options;
}

void generate_ca_cert(const os::Path& ca_certfile, const os::Path& ca_keyfile, int valid_days)
{
    save(crypto::make_authority(request_for("Orvanis 4 Web Root CA", valid_days)), ca_certfile, ca_keyfile);
}

void generate_server_cert_signed_by_ca(const os::Path& certfile, const os::Path& keyfile, const os::Path& ca_certfile,
                                       const os::Path& ca_keyfile, int valid_days)
{
    auto request = request_for(os::host_name(), valid_days);
    request.dns_names = machine_names();
    const crypto::CertifiedKey authority{os::read_file(ca_certfile), os::read_file(ca_keyfile)};
    save(crypto::make_server_certificate(request, authority), certfile, keyfile);
}

void generate_self_signed_cert(const os::Path& certfile, const os::Path& keyfile, int valid_days)
{
    auto request = request_for("Orvanis 4 Web Service", valid_days);
    request.dns_names = machine_names();
    const auto addresses = os::resolve_host(os::host_name());
    const auto ipv4 =
        std::ranges::find_if(addresses, [](const auto& address) { return !text::contains(address, ":"); });
    if (ipv4 != addresses.end())
        request.ip_addresses = {*ipv4};
    else
        request.ip_addresses = {"127.0.0.1", "::1"};
    save(crypto::make_self_signed_certificate(request), certfile, keyfile);
}

} // namespace tavrinox
