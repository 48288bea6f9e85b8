/*
 * Delivers a message over SMTP with libcurl. send_smtp composes the text, which also checks the
 * addresses that the envelope then reuses, and runs the transfer. Both callbacks share one
 * Conversation on its stack: on_reply records what the server says, on_send hands out the text and
 * stops if the login is still outstanding. Afterwards the same object supplies the server's words
 * for the error.
 */
#include "platform/net/smtp.h"

#include <fmt/format.h>

#include "platform/errors.h"
#include "platform/net/curl_handle.h"
#include "platform/text/strings.h"

namespace tavrinox::net {

namespace {

struct Conversation {
    std::string_view unsent;
    bool login_missing = false;
    std::string refusal{}; // The server's latest reply, if that is an error.
};

// Reply 235 confirms a login. Any reply that is not an error clears the refusal, so an earlier one
// that was overcome isn't blamed for a later failure. Returning less than size would abort the
// transfer.
std::size_t on_reply(char* data, std::size_t, std::size_t size, void* context)
{
    auto& conversation = *static_cast<Conversation*>(context);
    const std::string_view reply(data, size);
    if (reply.starts_with("235"))
        conversation.login_missing = false;
    conversation.refusal = reply.starts_with('4') || reply.starts_with('5') ? reply : std::string_view();
    return size;
}

std::size_t on_send(char* buffer, std::size_t, std::size_t capacity, void* context)
{
    auto& conversation = *static_cast<Conversation*>(context);
    // libcurl goes on without logging in when the server offers no login.
    if (conversation.login_missing)
        return CURL_READFUNC_ABORT;
    // Once nothing is left this returns 0, which tells libcurl that the message is complete.
    const std::size_t length = conversation.unsent.copy(buffer, capacity);
    conversation.unsent.remove_prefix(length);
    return length;
}

std::string url_of(const SmtpServer& server)
{
    // These characters would shift the parts of the URL: in "a@b", "a" would become the user.
    if (server.host.empty() || server.host.find_first_of("/\\@?# ") != std::string::npos)
        throw ValueError(fmt::format("Ungültiger SMTP-Host: '{}'", server.host));
    if (server.port < 1 || server.port > UINT16_MAX)
        throw ValueError(fmt::format("Ungültiger SMTP-Port: {}", server.port));
    // The colons of a bare "::1" would blend with the port; it becomes "[::1]:25".
    const bool is_bare_ipv6 = server.host.find(':') != std::string::npos && !server.host.starts_with('[');
    return fmt::format("{}://{}:{}", server.security == SmtpSecurity::implicit_tls ? "smtps" : "smtp",
                       is_bare_ipv6 ? "[" + server.host + "]" : server.host, server.port);
}

CurlList envelope_recipients(const MailMessage& message)
{
    std::vector<std::string> addresses;
    for (const Mailbox& recipient : message.to)
        addresses.push_back("<" + recipient.address + ">");
    return make_curl_list(addresses);
}

} // namespace

void send_smtp(const SmtpServer& server, const MailMessage& message)
{
    const std::string content = compose_mime(message);
    const CurlList recipients = envelope_recipients(message);
    // Declared before the handle and so destroyed after it: a reply to QUIT may still reach
    // on_reply. The view needs `content` to live as long.
    Conversation conversation{.unsent = content, .login_missing = !server.username.empty()};

    // QUIT is sent when the handle is destroyed, so its outcome can't hide that of the delivery.
    CurlHandle curl;
    curl.set(CURLOPT_URL, url_of(server).c_str());
    // An empty string also overrides a proxy set in the environment.
    curl.set(CURLOPT_PROXY, "");
    curl.set_timeout(server.timeout);
    // CURLUSESSL_ALL fails the transfer when STARTTLS is refused, before any login is sent in
    // clear text.
    if (server.security == SmtpSecurity::starttls)
        curl.set(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    if (!server.username.empty()) {
        curl.set(CURLOPT_USERNAME, server.username.c_str());
        curl.set(CURLOPT_PASSWORD, server.password.c_str());
    }
    curl.set(CURLOPT_MAIL_FROM, ("<" + message.from.address + ">").c_str());
    // libcurl doesn't copy the list, so `recipients` must outlive the transfer.
    curl.set(CURLOPT_MAIL_RCPT, recipients.get());
    curl.set(CURLOPT_MAIL_RCPT_ALLLOWFAILS, 1L);
    curl.set(CURLOPT_UPLOAD, 1L);
    curl.set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(content.size()));
    curl.set(CURLOPT_READFUNCTION, &on_send);
    curl.set(CURLOPT_READDATA, &conversation);
    curl.set(CURLOPT_HEADERFUNCTION, &on_reply);
    curl.set(CURLOPT_HEADERDATA, &conversation);

    const CURLcode code = curl.perform();
    if (code == CURLE_OK)
        return;
    // Only on_send aborts, and only for a missing login.
    if (code == CURLE_ABORTED_BY_CALLBACK)
        throw RuntimeError("Der SMTP-Server bietet keine Anmeldung an");
    if (conversation.refusal.empty())
        throw RuntimeError(curl.error_text(code));
    throw RuntimeError(fmt::format("{} ({})", curl.error_text(code), text::trim(conversation.refusal)));
}

} // namespace tavrinox::net
