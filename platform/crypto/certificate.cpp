#include "platform/crypto/certificate.h"

#include <ctime>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include "platform/crypto/openssl_support.h"

namespace tavrinox::crypto {
namespace {

using Buffer = Owned<BIO, BIO_free>;
using Certificate = Owned<X509, X509_free>;
using Key = Owned<EVP_PKEY, EVP_PKEY_free>;

template <typename Object, typename Read>
Object read_pem(std::string_view pem, Read read)
{
    const Buffer buffer(check(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))));
    // Left to itself, the library would ask for a pass phrase on the console.
    pem_password_cb* no_pass_phrase = [](char*, int, int, void*) { return -1; };
    return Object(check(read(buffer.get(), nullptr, no_pass_phrase, nullptr)));
}

template <typename Write>
std::string write_pem(Write write)
{
    const Buffer buffer(check(BIO_new(BIO_s_mem())));
    check(write(buffer.get()));
    char* data = nullptr;
    const auto size = BIO_get_mem_data(buffer.get(), &data);
    return {data, static_cast<std::size_t>(size)};
}

// A certificate for a new key, to which extensions are added in the order of the calls.
class Draft {
public:
    // Without an issuer it is its own.
    explicit Draft(const CertificateRequest& request, X509* issuer = nullptr)
        : request_(request)
        , issuer_(issuer ? issuer : certificate_.get())
    {
        X509* certificate = certificate_.get();
        check(X509_set_version(certificate, X509_VERSION_3));
        check(X509_set_pubkey(certificate, key_.get()));

        const Owned<BIGNUM, BN_free> serial(check(BN_new()));
        check(BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY));
        check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)));

        std::time_t now = std::time(nullptr);
        check(X509_time_adj_ex(X509_getm_notBefore(certificate), 0, 0, &now));
        check(X509_time_adj_ex(X509_getm_notAfter(certificate), request.valid_days, 0, &now));

        add_to_subject(NID_countryName, request.country);
        add_to_subject(NID_stateOrProvinceName, request.state);
        add_to_subject(NID_commonName, request.common_name);
        check(X509_set_issuer_name(certificate, X509_get_subject_name(issuer_)));
    }

    void add_extension(int id, const char* value)
    {
        X509V3_CTX context{};
        X509V3_set_ctx(&context, issuer_, certificate_.get(), nullptr, nullptr, 0);
        const Owned<X509_EXTENSION, X509_EXTENSION_free> extension(
            check(X509V3_EXT_conf_nid(nullptr, &context, id, value)));
        check(X509_add_ext(certificate_.get(), extension.get(), -1));
    }

    void add_alternative_names()
    {
        const Owned<GENERAL_NAMES, GENERAL_NAMES_free> names(check(GENERAL_NAMES_new()));
        const auto add = [&](int type, const std::string& value) {
            GENERAL_NAME* name = check(a2i_GENERAL_NAME(nullptr, nullptr, nullptr, type, value.c_str(), 0));
            check(sk_GENERAL_NAME_push(names.get(), name));
        };
        for (const auto& name : request_.dns_names)
            add(GEN_DNS, name);
        for (const auto& address : request_.ip_addresses)
            add(GEN_IPADD, address);
        check(X509_add1_ext_i2d(certificate_.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_APPEND));
    }

    CertifiedKey sign(EVP_PKEY* issuer_key = nullptr)
    {
        check(X509_sign(certificate_.get(), issuer_key ? issuer_key : key_.get(), EVP_sha256()));
        const auto write_certificate = [&](BIO* out) { return PEM_write_bio_X509(out, certificate_.get()); };
        const auto write_key = [&](BIO* out) {
            return PEM_write_bio_PrivateKey_traditional(out, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
        };
        return {write_pem(write_certificate), write_pem(write_key)};
    }

private:
    void add_to_subject(int id, const std::string& value)
    {
        check(X509_NAME_add_entry_by_NID(X509_get_subject_name(certificate_.get()), id, MBSTRING_UTF8,
                                         as_bytes(value.c_str()), -1, -1, 0));
    }

    const CertificateRequest& request_;
    Key key_{check(EVP_RSA_gen(4096))};
    Certificate certificate_{check(X509_new())};
    X509* issuer_;
};

} // namespace

CertifiedKey make_authority(const CertificateRequest& request)
{
    Draft draft(request);
    draft.add_extension(NID_basic_constraints, "critical,CA:TRUE");
    draft.add_extension(NID_key_usage, "critical,keyCertSign,cRLSign");
    draft.add_extension(NID_subject_key_identifier, "hash");
    return draft.sign();
}

CertifiedKey make_server_certificate(const CertificateRequest& request, const CertifiedKey& authority)
{
    const auto issuer = read_pem<Certificate>(authority.certificate, PEM_read_bio_X509);
    const auto issuer_key = read_pem<Key>(authority.key, PEM_read_bio_PrivateKey);
    check(X509_check_private_key(issuer.get(), issuer_key.get()));

    Draft draft(request, issuer.get());
    draft.add_alternative_names();
    draft.add_extension(NID_subject_key_identifier, "hash");
    draft.add_extension(NID_authority_key_identifier, "keyid");
    draft.add_extension(NID_basic_constraints, "critical,CA:FALSE");
    draft.add_extension(NID_key_usage, "critical,digitalSignature,keyEncipherment");
    return draft.sign(issuer_key.get());
}

CertifiedKey make_self_signed_certificate(const CertificateRequest& request)
{
    Draft draft(request);
    draft.add_alternative_names();
    return draft.sign();
}

bool certificate_covers_host(std::string_view pem, const std::string& host)
{
    // To the library, a leading point asks for any name below that domain.
    if (host.empty() || host.starts_with('.'))
        return false;
    const auto certificate = read_pem<Certificate>(pem, PEM_read_bio_X509);
    const bool is_covered = X509_check_host(certificate.get(), host.data(), host.size(), 0, nullptr) == 1
        || X509_check_ip_asc(certificate.get(), host.c_str(), 0) == 1;
    ERR_clear_error();
    return is_covered;
}

std::vector<std::string> certificate_host_names(std::string_view pem)
{
    const auto certificate = read_pem<Certificate>(pem, PEM_read_bio_X509);
    std::vector<std::string> names;
    const Owned<GENERAL_NAMES, GENERAL_NAMES_free> alternatives(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate.get(), NID_subject_alt_name, nullptr, nullptr)));
    for (int i = 0; alternatives && i < sk_GENERAL_NAME_num(alternatives.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternatives.get(), i);
        if (name->type == GEN_DNS)
            names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                               static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)));
    }
    if (names.empty()) {
        char common_name[256] = {};
        const X509_NAME* subject = X509_get_subject_name(certificate.get());
        if (X509_NAME_get_text_by_NID(const_cast<X509_NAME*>(subject), NID_commonName, common_name, sizeof common_name)
            > 0)
            names.emplace_back(common_name);
    }
    ERR_clear_error();
    return names;
}

} // namespace tavrinox::crypto
