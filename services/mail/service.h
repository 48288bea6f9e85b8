// Sends one e-mail per call through the SMTP server of the `MAIL` settings. Thread-safe: every call reads the
// settings afresh and opens a connection of its own, which it closes before it returns.
#pragma once

#include <string>
#include <vector>

#include "core/config.h"
#include "platform/net/mime.h"

namespace tavrinox {

using MailAttachment = net::MailAttachment;

class MailService {
public:
    explicit MailService(const ConfigStore& config)
        : config_(config)
    {
    }

    // `to` holds one address or several separated by commas. Without `body` the plain text is made from
    // `html_body`. Throws RuntimeError "Mailversand ist deaktiviert" when mail is switched off, ValueError before
    // any connection for an unusable message or setting, and RuntimeError with the server's or the network's
    // reason when the delivery fails. Nothing is retried.
    void send_mail(const std::string& to, const std::string& subject, const std::string& body,
                   const std::string& html_body = {}, std::vector<MailAttachment> attachments = {}) const;

private:
    const ConfigStore& config_;
};

} // namespace tavrinox
