/*
 * Turns one call into one SMTP delivery: it checks the settings and the text, builds the server
 * and message values, and hands both to net::send_smtp().
 */
#include "services/mail/service.h"

#include "platform/errors.h"
#include "platform/net/smtp.h"
#include "platform/text/html/plain_text.h"

namespace tavrinox {

void MailService::send_mail(const std::string& to, const std::string& subject, const std::string& body,
                            const std::string& html_body, std::vector<MailAttachment> attachments) const
{
    // Held for the whole call, so the switch, the server data and the password all come from the
    // same state of the settings.
    const auto config = config_.current();
    if (!config->mail_enabled())
        throw RuntimeError("Mailversand ist deaktiviert");
    if (body.empty() && html_body.empty())
        throw ValueError("body oder html_body muss angegeben werden");

    const MailSettings mail = config->mail();
    const net::SmtpServer server{.host = mail.host,
                                 .port = mail.port,
                                 .security = mail.security,
                                 .username = mail.username,
                                 .password = config->mail_password()};
    // With only `html_body` given, both parts are filled; with only `body`, the HTML part stays
    // empty.
    net::MailMessage message{
        .from = {.name = mail.sender_name, .address = mail.sender},
        .to = net::parse_mailboxes(to),
        .subject = subject,
        .text = body.empty() ? text::html_to_text(html_body) : body,
        .html = html_body,
        .attachments = std::move(attachments),
    };
    net::send_smtp(server, message);
}

} // namespace tavrinox
