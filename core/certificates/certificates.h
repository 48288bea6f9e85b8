// The installation's own certificate authority and the server certificate that it signs.
#pragma once

#include "core/config.h"
#include "platform/web/listen_options.h"

namespace tavrinox {

// Creates the authority and the server certificate where a file of theirs is missing, makes Windows trust the
// authority, and returns what a listener needs. Existing files are never examined or renewed.
web::TlsOptions setup_ssl(const SslSettings& settings);

// Each writes the key first, so that a pair whose writing was interrupted counts as missing.
void generate_ca_cert(const os::Path& ca_certfile, const os::Path& ca_keyfile, int valid_days = 73000);
void generate_server_cert_signed_by_ca(const os::Path& certfile, const os::Path& keyfile, const os::Path& ca_certfile,
                                       const os::Path& ca_keyfile, int valid_days = 36500);
void generate_self_signed_cert(const os::Path& certfile, const os::Path& keyfile, int valid_days = 36500);

} // namespace tavrinox
