// Composes e-mail messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/os/blob.h"

namespace tavrinox::net {

struct Mailbox {
    std::string name{};
    std::string address{};
};

struct MailAttachment {
    os::Blob content{};
    std::string filename{};
    std::string mimetype = "application/octet-stream";
};

struct MailMessage {
    Mailbox from{};
    std::vector<Mailbox> to{};
    std::string subject{};
    std::string text{};
    std::string html{}; // Unless empty, offered as the alternative to `text`.
    std::vector<MailAttachment> attachments{};
};

// Reads `a@example.org, "Müller, Max" <b@example.org>`.
std::vector<Mailbox> parse_mailboxes(std::string_view list);

// The message as it travels. Throws ValueError when there is no recipient, for a malformed address (one outside
// ASCII included) or attachment type, and for a line break in anything that goes into a header.
std::string compose_mime(const MailMessage& message);

} // namespace tavrinox::net
