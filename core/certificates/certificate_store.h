// The trusted root store of Windows, reached through its tool "certutil". Nothing here throws: a failure is logged,
// and the server starts without being trusted.
#pragma once

#include <optional>
#include <string>

#include "platform/os/file.h"

namespace tavrinox {

enum class CertificateStore { machine, user };

// The SHA-1 digest of the file's first certificate, as 20 pairs of capital hexadecimal digits between blanks.
std::optional<std::string> get_cert_fingerprint(const os::Path& cert_path);

// Looks into the machine's store only.
bool is_cert_installed(const os::Path& cert_path);

bool import_cert_to_windows_store(const os::Path& cert_path, CertificateStore store = CertificateStore::machine);

// Imports the certificate unless it is installed: for the machine with administrator rights, else for the user.
void trust_in_windows_store(const os::Path& cert_path);

} // namespace tavrinox
