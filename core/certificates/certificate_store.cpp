#include "core/certificates/certificate_store.h"

#include "platform/crypto/digest.h"
#include "platform/errors.h"
#include "platform/logging/logging.h"
#include "platform/os/environment.h"
#include "platform/os/file.h"
#include "platform/os/files.h"
#include "platform/os/process.h"
#include "platform/text/encoding.h"
#include "platform/text/strings.h"

namespace tavrinox {
namespace {

bool check_exists(const os::Path& cert_path)
{
    if (os::path_exists(cert_path))
        return true;
    logging::error("Zertifikat nicht gefunden: {}", os::utf8_of(cert_path));
    return false;
}

std::string first_certificate(std::string_view pem)
{
    const auto begin = text::split_once(pem, "-----BEGIN CERTIFICATE-----");
    const auto end = begin ? text::split_once(begin->second, "-----END CERTIFICATE-----") : std::nullopt;
    if (!end)
        throw ValueError("Kein CERTIFICATE-Block gefunden");
    auto der = text::from_base64(end->first);
    if (!der)
        throw ValueError("Ungültiges Base64");
    return std::move(*der);
}

} // namespace

std::optional<std::string> get_cert_fingerprint(const os::Path& cert_path)
{
    try {
        std::vector<std::string> pairs;
        for (const char byte : crypto::sha1(first_certificate(os::read_file(cert_path))))
            pairs.push_back(text::to_hex({&byte, 1}));
        return text::ascii_upper(text::join(pairs, " "));
    } catch (const std::exception& error) {
        logging::error("Fehler beim Fingerprint aus DER: {}", error.what());
        return std::nullopt;
    }
}

bool is_cert_installed(const os::Path& cert_path)
{
    const auto fingerprint = check_exists(cert_path) ? get_cert_fingerprint(cert_path) : std::nullopt;
    if (!fingerprint)
        return false;
    try {
        const auto listing = os::run_process({"certutil", "-store", "Root"});
        if (listing.exit_code == 0) {
            return text::contains(text::replace_all(text::ascii_upper(listing.output), " ", ""),
                                  text::replace_all(*fingerprint, " ", ""));
        }
        logging::error("Fehler bei certutil -store Root");
    } catch (const std::exception& error) {
        logging::error("Fehler beim Prüfen des Zertifikatsspeichers: {}", error.what());
    }
    return false;
}

bool import_cert_to_windows_store(const os::Path& cert_path, CertificateStore store)
{
    if (!check_exists(cert_path))
        return false;
    os::Command command{"certutil", "-addstore", "-f", "Root", os::utf8_of(cert_path)};
    if (store == CertificateStore::user)
        command.insert(command.begin() + 1, "-user");
    try {
        const auto result = os::run_process(command);
        if (result.exit_code == 0) {
            logging::info("Zertifikat erfolgreich importiert: {}", os::utf8_of(cert_path));
            return true;
        }
        logging::error("certutil Fehler: {}", os::console_text_to_utf8(result.errors));
    } catch (const std::exception& error) {
        logging::error("Fehler beim Import des Zertifikats: {}", error.what());
    }
    return false;
}

void trust_in_windows_store(const os::Path& cert_path)
{
    if (is_cert_installed(cert_path)) {
        logging::info("Zertifikat bereits installiert – Import übersprungen.");
        return;
    }
    logging::info("Importiere Zertifikat in Windows Store…");
    import_cert_to_windows_store(cert_path, os::is_elevated() ? CertificateStore::machine : CertificateStore::user);
}

} // namespace tavrinox
