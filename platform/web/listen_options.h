#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace tavrinox::web {

// PEM files.
struct TlsOptions {
    std::filesystem::path certificate_file;
    std::filesystem::path key_file;
    // When set, a client without a certificate issued by this authority is refused.
    std::optional<std::filesystem::path> client_ca_file{};
};

struct ListenOptions {
    std::string host = "0.0.0.0";
    int port = 0; // 0: any free port.
    std::optional<TlsOptions> tls{};
};

// The system refused the address or the port, or the TLS files are unusable.
class ListenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class AddressInUseError : public ListenError {
public:
    using ListenError::ListenError;
};

} // namespace tavrinox::web
