/*
 * Builds the complete text of an e-mail and splits a written recipient list into mailboxes.
 * compose_mime writes the headers and appends content_of, whose result begins with the
 * Content-Type header of the outermost part. Parts nest as strings: each brings its own headers
 * and ends with a line break, and multipart wraps them without looking inside. Header values pass
 * single_line, so that none can add a header line of its own.
 */
#include "platform/net/mime.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/errors.h"
#include "platform/text/encoding.h"
#include "platform/text/strings.h"

namespace tavrinox::net {

namespace {

constexpr auto npos = std::string_view::npos;

// Without the cast, UTF-8 bytes above 0x7F would be negative where char is signed, thus below
// 0x20, and umlauts would be refused.
bool is_control(char character)
{
    return static_cast<unsigned char>(character) < 0x20 && character != '\t';
}

std::string_view single_line(std::string_view value)
{
    if (std::ranges::any_of(value, is_control))
        throw ValueError("Absender, Empfänger, Betreff und Dateinamen dürfen keine Zeilenumbrüche enthalten");
    return value;
}

// Whether the text can stand in a header as it is, also between quotes.
bool is_plain(std::string_view text)
{
    constexpr std::size_t max_length = 66;
    const auto is_printable = [](char character) { return character >= ' ' && character <= '~'; };
    return text.size() <= max_length && std::ranges::all_of(text, is_printable) && text.find_first_of("\"\\") == npos
        && text.find("=?") == npos;
}

// RFC 2047: each word fits a line and holds whole characters.
std::string encoded_words(std::string_view text)
{
    // 39 bytes give 52 Base64 characters, 64 with the 12 around them; after "Subject: " that makes
    // 73, within the 76 that RFC 2047 allows for a line.
    constexpr std::size_t bytes_per_word = 39;
    std::vector<std::string> words;
    while (!text.empty()) {
        // text[length] is the first byte left for the next word; while it is a continuation byte,
        // the cut moves back. With 38 ASCII letters before "ü", 39 falls inside the letter and
        // becomes 38. Stopping at 1 guarantees progress on malformed text.
        std::size_t length = std::min(bytes_per_word, text.size());
        while (length > 1 && length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0U) == 0x80U)
            --length;
        words.push_back(fmt::format("=?utf-8?b?{}?=", text::to_base64(text.substr(0, length))));
        text.remove_prefix(length);
    }
    // Readers drop the white space between adjacent encoded words, so folding leaves no gap in the
    // text.
    return text::join(words, "\r\n ");
}

std::string format_mailbox(const Mailbox& mailbox)
{
    // An address outside ASCII could only travel with the SMTPUTF8 extension, which not every server offers.
    const auto outside_ascii = [](char character) { return static_cast<unsigned char>(character) >= 0x80U; };
    if (single_line(mailbox.address).find_first_of(" \t<>,;") != npos
        || std::ranges::any_of(mailbox.address, outside_ascii))
        throw ValueError(fmt::format("Ungültige E-Mail-Adresse: {}", mailbox.address));
    if (single_line(mailbox.name).empty())
        return mailbox.address;
    if (is_plain(mailbox.name))
        return fmt::format("\"{}\" <{}>", mailbox.name, mailbox.address);
    return fmt::format("{} <{}>", encoded_words(mailbox.name), mailbox.address);
}

// Without a trailing "<...>" the whole entry is the address. In "Info <abc>" the bracket is at 5
// of 10 characters, so 10 - 5 - 2 = 3 are taken. Quotes are removed from the name because
// format_mailbox adds its own.
Mailbox parse_mailbox(std::string_view entry)
{
    const std::size_t bracket = entry.rfind('<');
    if (bracket == npos || !entry.ends_with('>'))
        return {.address = std::string(entry)};
    std::string name = text::trim(entry.substr(0, bracket));
    std::erase(name, '"');
    return {std::move(name), std::string(entry.substr(bracket + 1, entry.size() - bracket - 2))};
}

std::string base64_part(std::string_view headers, std::string_view content)
{
    // 57 bytes fill 76 characters, the longest line MIME allows. Being a multiple of 3, they need
    // no padding, so lines encoded one by one still form a single Base64 stream.
    constexpr std::size_t bytes_per_line = 57;
    std::string part = fmt::format("{}Content-Transfer-Encoding: base64\r\n\r\n", headers);
    for (std::size_t offset = 0; offset < content.size(); offset += bytes_per_line)
        part.append(text::to_base64(content.substr(offset, bytes_per_line))).append("\r\n");
    return part;
}

std::string text_part(std::string_view subtype, std::string_view content)
{
    // Reducing to "\n" first keeps an existing "\r\n" from becoming "\r\r\n".
    return base64_part(fmt::format("Content-Type: text/{}; charset=\"utf-8\"\r\n", subtype),
                       text::replace_all(text::replace_all(content, "\r\n", "\n"), "\n", "\r\n"));
}

std::string attachment_part(const MailAttachment& attachment)
{
    if (single_line(attachment.mimetype).find('/') == npos)
        throw ValueError(fmt::format("Ungültiger MIME-Typ des Anhangs: {}", attachment.mimetype));
    if (single_line(attachment.filename).empty())
        throw ValueError("Der Anhang hat keinen Dateinamen");

    const std::string filename = is_plain(attachment.filename)
        ? fmt::format("filename=\"{}\"", attachment.filename)
        : fmt::format("filename*=utf-8''{}", text::percent_encode(attachment.filename));
    return base64_part(
        fmt::format("Content-Type: {}\r\nContent-Disposition: attachment;\r\n {}\r\n", attachment.mimetype, filename),
        attachment.content.read());
}

// No line of Base64 or of a header begins with "--", so the boundary need not be random.
std::string multipart(std::string_view subtype, const std::vector<std::string>& parts)
{
    // The subtype keeps nested levels apart: the end of an alternative part must not end the mixed
    // one around it.
    const std::string boundary = fmt::format("=_{}_part", subtype);
    std::string result = fmt::format("Content-Type: multipart/{}; boundary=\"{}\"\r\n", subtype, boundary);
    // The line break before the first delimiter also supplies the empty line that ends the
    // headers.
    for (const std::string& part : parts)
        result.append("\r\n--").append(boundary).append("\r\n").append(part);
    return result.append("\r\n--").append(boundary).append("--\r\n");
}

std::string content_of(const MailMessage& message)
{
    std::string body = text_part("plain", message.text);
    // Plain text goes first, since readers show the last alternative they support.
    if (!message.html.empty())
        body = multipart("alternative", {body, text_part("html", message.html)});
    if (message.attachments.empty())
        return body;

    std::vector<std::string> parts{body};
    for (const MailAttachment& attachment : message.attachments)
        parts.push_back(attachment_part(attachment));
    return multipart("mixed", parts);
}

} // namespace

std::vector<Mailbox> parse_mailboxes(std::string_view list)
{
    std::vector<Mailbox> mailboxes;
    bool quoted = false;
    std::size_t start = 0;
    // The extra round at list.size() ends the last entry as a comma would. Commas between quotes
    // don't split; after an unclosed quote the rest is one entry.
    for (std::size_t index = 0; index <= list.size(); ++index) {
        if (index < list.size() && (quoted || list[index] != ',')) {
            quoted = quoted != (list[index] == '"');
            continue;
        }
        Mailbox mailbox = parse_mailbox(text::trim(single_line(list.substr(start, index - start))));
        // Drops the gap in "a,,b" and after a trailing comma.
        if (!mailbox.address.empty())
            mailboxes.push_back(std::move(mailbox));
        start = index + 1;
    }
    return mailboxes;
}

std::string compose_mime(const MailMessage& message)
{
    if (message.to.empty())
        throw ValueError("Kein Empfänger angegeben");
    std::vector<std::string> recipients;
    for (const Mailbox& recipient : message.to)
        recipients.push_back(format_mailbox(recipient));

    // single_line runs first, as is_plain would merely pass a line break on to encoded_words.
    const std::string subject =
        is_plain(single_line(message.subject)) ? message.subject : encoded_words(message.subject);
    return fmt::format("Subject: {}\r\nFrom: {}\r\nTo: {}\r\nMIME-Version: 1.0\r\n", subject,
                       format_mailbox(message.from), text::join(recipients, ",\r\n "))
        + content_of(message);
}

} // namespace tavrinox::net
