/*
 * Lets a test run an HTTPS server on loopback and choose whether its client trusts the authority
 * behind it. The identities come from TestAuthorities as text, and the server gets them as files
 * in a folder that must already exist. Requests are answered on a second thread until the server
 * object is destroyed. SystemTrust works through the environment of the whole process, so it also
 * affects other code running meanwhile.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "platform/crypto/certificate.h"
#include "platform/os/environment.h"
#include "platform/web/route_group.h"
#include "platform/web/router.h"
#include "platform/web/server.h"

namespace tavrinox {

// Two authorities, each with a server certificate for "localhost" alone. Made once, as keys take seconds.
struct TestAuthorities {
    crypto::CertifiedKey pinned_ca, pinned_server, other_ca, other_server;

    static const TestAuthorities& get()
    {
        static const TestAuthorities authorities = [] {
            const crypto::CertificateRequest ca{
                .country = "DE", .state = "BY", .common_name = "Test CA", .valid_days = 2};
            const crypto::CertificateRequest server{.country = "DE",
                                                    .state = "BY",
                                                    .common_name = "localhost",
                                                    .valid_days = 2,
                                                    .dns_names = {"localhost"}};
            TestAuthorities made;
            made.pinned_ca = crypto::make_authority(ca);
            made.pinned_server = crypto::make_server_certificate(server, made.pinned_ca);
            // The same request as for the first authority, so the requested names do not tell the
            // two apart.
            made.other_ca = crypto::make_authority(ca);
            made.other_server = crypto::make_server_certificate(server, made.other_ca);
            return made;
        }();
        return authorities;
    }
};

inline void write_text_file(const std::filesystem::path& path, const std::string& text)
{
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // server reads it.
    std::ofstream(path, std::ios::binary) << text;
}

// An HTTPS server on loopback with the routes that a test adds, under the given identity.
class TlsTestServer {
public:
    TlsTestServer(const std::filesystem::path& folder, const crypto::CertifiedKey& identity, const std::string& name,
                  const std::function<void(web::RouteGroup&)>& add_routes)
    {
        write_text_file(folder / (name + ".crt"), identity.certificate);
        write_text_file(folder / (name + ".key"), identity.key);
        web::RouteGroup group("test");
        add_routes(group);
        router_.mount(group);
        web::ServerOptions options{
            .listen = {.host = "127.0.0.1",
                       .tls = web::TlsOptions{folder / (name + ".crt"), folder / (name + ".key")}}};
        server_.emplace(router_, options);
        serving_ = std::async(std::launch::async, [this] { server_->serve(); });
    }
    // Must come before the members are destroyed: `serving_` goes first, as the last one declared,
    // and its destructor waits until serve() returns.
    ~TlsTestServer() { server_->stop(); }

    std::string url(const std::string& target = "", const std::string& host = "localhost") const
    {
        return "https://" + host + ":" + std::to_string(server_->port()) + target;
    }

private:
    web::Router router_{[] { return "key"; }};
    std::optional<web::Server> server_;
    std::future<void> serving_;
};

// Lets the machine's own store trust the authorities in `file` while it lives.
class SystemTrust {
public:
    explicit SystemTrust(const std::filesystem::path& file)
        : previous_(os::get_environment("SSL_CERT_FILE").value_or(""))
    {
        os::set_environment("SSL_CERT_FILE", file.string());
    }
    // Puts back what this object found, so nested objects must end in reverse order.
    ~SystemTrust() { os::set_environment("SSL_CERT_FILE", previous_); }

private:
    std::string previous_;
};

} // namespace tavrinox
