// X.509 certificates, each with an RSA key of 4096 bits of its own. Failures throw RuntimeError.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrinox::crypto {

// Both in PEM; the key as unencrypted PKCS #1.
struct CertifiedKey {
    std::string certificate;
    std::string key;
};

struct CertificateRequest {
    std::string country;
    std::string state;
    std::string common_name;
    int valid_days = 0;
    std::vector<std::string> dns_names{};
    std::vector<std::string> ip_addresses{};
};

CertifiedKey make_authority(const CertificateRequest& request);
CertifiedKey make_server_certificate(const CertificateRequest& request, const CertifiedKey& authority);
CertifiedKey make_self_signed_certificate(const CertificateRequest& request);

// Whether the first certificate in `pem` is issued for that host name or address.
bool certificate_covers_host(std::string_view pem, const std::string& host);

// The host names that the first certificate in `pem` is issued for, in its order: the DNS names among its
// alternative names, or its common name where it has none.
std::vector<std::string> certificate_host_names(std::string_view pem);

} // namespace tavrinox::crypto
