#include "services/mail/service.h"

#include "platform/errors.h"
#include "platform/net/smtp.h"
#include "platform/text/html/plain_text.h"

namespace tavrinox {
namespace {

constexpr std::int64_t default_smtp_port = 587;

net::SmtpSecurity security_of(const Json& mail)
{
    if (text::truthy(text::field(mail, "SSL")))
        return net::SmtpSecurity::ImplicitTls;
    if (text::truthy(text::field_or(mail, "STARTTLS", true)))
        return net::SmtpSecurity::Starttls;
    return net::SmtpSecurity::None;
}

std::int64_t port_of(const Json& mail)
{
    const Json& port = text::field(mail, "SMTP_PORT");
    if (port.is_null())
        return default_smtp_port;
    const auto number = text::try_integer(port);
    if (!number || port.is_boolean())
        throw ValueError("Ungültiger SMTP-Port: " + text::to_text(port));
    return *number;
}

} // namespace

void MailService::send_mail(const std::string& to, const std::string& subject, const std::string& body,
                            const std::string& html_body, std::vector<MailAttachment> attachments) const
{
    const auto config = config_.current();
    const Json& mail = config->section("MAIL");
    if (!config->mail_enabled())
        throw RuntimeError("Mailversand ist deaktiviert");
    if (body.empty() && html_body.empty())
        throw ValueError("body oder html_body muss angegeben werden");

    const net::SmtpServer server{.host = text::text_or(text::field(mail, "SMTP_HOST")),
                                 .port = port_of(mail),
                                 .security = security_of(mail),
                                 .username = text::text_or(text::field(mail, "USERNAME")),
                                 .password = config->mail_password()};
    // Only a missing name takes the program's: an empty one leaves the sender without a name.
    const std::string sender_name = mail.contains("DEFAULT_SENDER_NAME")
        ? text::text_or(text::field(mail, "DEFAULT_SENDER_NAME"))
        : std::string{PROGRAMNAME};
    net::MailMessage message{
        .from = {.name = sender_name, .address = text::text_or(text::field(mail, "DEFAULT_SENDER"))},
        .to = net::parse_mailboxes(to),
        .subject = subject,
        .text = body.empty() ? text::html_to_text(html_body) : body,
        .html = html_body,
        .attachments = std::move(attachments),
    };
    net::send_smtp(server, message);
}

} // namespace tavrinox
