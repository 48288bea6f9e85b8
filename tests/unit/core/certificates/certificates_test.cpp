/*
 * Checks how a certificate gets into the Windows certificate store, and whom a generated one
 * covers. The store tests run without Windows: the fixture points PATH at a temporary folder,
 * where a shell script named certutil logs its arguments and answers with a chosen listing and
 * exit code. The tests then compare that log with the expected commands.
 */
#include "core/certificates/certificates.h"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "core/certificates/certificate_store.h"
#include "platform/crypto/certificate.h"
#include "platform/os/environment.h"
#include "platform/os/files.h"
#include "tests/unit/support/temporary_folder.h"

namespace tavrinox {
namespace {

// Puts a certutil that notes its arguments on the search path, and nothing else.
class WindowsStore : public testing::Test {
protected:
    // PATH is changed only in the body, after the member initialisers have saved the old value
    // that the destructor restores. The file holds two certificates, and the digest used in the
    // tests is that of the first.
    WindowsStore()
    {
        os::set_environment("PATH", folder_.path().string());
        // The Base64 text is "abc", whose SHA-1 digest is the first example of its standard.
        os::write_file_atomically(certificate_,
                                  "-----BEGIN CERTIFICATE-----\r\nYW\r\nJj\r\n-----END CERTIFICATE-----\n"
                                  "-----BEGIN CERTIFICATE-----\nZGVm\n-----END CERTIFICATE-----\n");
    }
    ~WindowsStore() override { os::set_environment("PATH", search_path_); }

    // The script writes each argument followed by "|", so the limits of an argument stay visible.
    // The listing goes between single quotes and must not contain one. The log is emptied here, so
    // calls() covers only what follows.
    void install_certutil(std::string_view listing, int exit_code)
    {
        os::write_file_atomically(folder_ / "certutil",
                                  fmt::format("#!/bin/sh\nprintf '%s|' \"$@\" >>'{}'\necho '{}'\nexit {}\n",
                                              (folder_ / "calls").string(), listing, exit_code));
        std::filesystem::permissions(folder_ / "certutil", std::filesystem::perms::owner_all);
        os::write_file_atomically(folder_ / "calls", "");
    }

    std::string calls() const { return os::read_file(folder_ / "calls"); }

    const std::string search_path_ = os::get_environment("PATH").value_or("");
    const TemporaryFolder folder_;
    // The blanks and the semicolon in the name show that the path arrives as one argument.
    const os::Path certificate_ = folder_ / "Orvanis 4 Web; ca.crt";
};

TEST_F(WindowsStore, AListedCertificateIsNotImportedAgain)
{
    install_certutil("Zertifikathash(sha1): a9993e364706816aba3e25717850c26c9cd0d89d", 0);
    trust_in_windows_store(certificate_);
    EXPECT_EQ(calls(), "-store|Root|");

    // Another digest means the certificate is not listed, so the import follows the query; without
    // elevated rights it goes to the user's store.
    install_certutil("Zertifikathash(sha1): 00 11", 0);
    trust_in_windows_store(certificate_);
    EXPECT_EQ(
        calls(),
        fmt::format("-store|Root|{}-addstore|-f|Root|{}|", os::is_elevated() ? "" : "-user|", certificate_.string()));
}

TEST_F(WindowsStore, FailuresAreAnsweredWithFalse)
{
    // No certutil has been installed yet, so the program cannot be found at all.
    EXPECT_FALSE(is_cert_installed(certificate_));
    EXPECT_FALSE(import_cert_to_windows_store(certificate_));

    // The listing does hold the certificate's digest, but exit code 5 outweighs it.
    install_certutil("A9 99 3E 36 47 06 81 6A BA 3E 25 71 78 50 C2 6C 9C D0 D8 9D", 5);
    EXPECT_FALSE(is_cert_installed(certificate_));
    EXPECT_FALSE(import_cert_to_windows_store(certificate_, CertificateStore::user));
    EXPECT_THAT(calls(), testing::HasSubstr("|-user|-addstore|"));
}

TEST(Certificates, ASelfSignedOneCoversThisMachineOnly)
{
    const TemporaryFolder folder;
    generate_self_signed_cert(folder / "a.crt", folder / "a.key");
    const std::string pem = os::read_file(folder / "a.crt");
    EXPECT_TRUE(crypto::certificate_covers_host(pem, os::host_name()));
    EXPECT_FALSE(crypto::certificate_covers_host(pem, "localhost.example"));
}

} // namespace
} // namespace tavrinox
