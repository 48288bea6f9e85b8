#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/net/mime.h"

namespace tavrinox::net {

enum class SmtpSecurity { none, starttls, implicit_tls };

struct SmtpServer {
    std::string host{};
    std::int64_t port = 0;
    SmtpSecurity security = SmtpSecurity::starttls;
    std::string username{}; // Empty: no login.
    std::string password{};
    std::chrono::seconds timeout{30}; // For connecting and for each answer.
};

// Returns once the server has accepted the message for at least one recipient. Thread-safe.
// Throws ValueError before connecting when the message, the host or the port is unusable, and else RuntimeError,
// also when the server doesn't offer the encryption or the login that is asked for.
void send_smtp(const SmtpServer& server, const MailMessage& message);

} // namespace tavrinox::net
