/*
 * Cuts a template into tokens and serves them through a cursor. `Scanner` goes through the source
 * once, switching between the text outside tags and the words, numbers and strings inside them.
 * Comments, `raw` and white space trimming with `-` are settled here, so the parser does not see
 * them. `Tokens` normalizes the line ends first and then offers lookahead and checked reading. The
 * scanner reports errors with a line, while `Tokens` throws a plain ValueError to which the
 * template parser adds one.
 */
#include "platform/jinja/tokens.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "platform/jinja/environment.h"
#include "platform/text/strings.h"

namespace tavrinox::jinja {

namespace {

constexpr std::string_view blanks = " \t\n";
constexpr std::string_view digits = "0123456789";
constexpr std::string_view name_characters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789";
constexpr auto npos = std::string_view::npos;

bool is_among(char character, std::string_view characters)
{
    return characters.find(character) != npos;
}

class Scanner {
public:
    Scanner(const std::string& template_name, std::string_view source)
        : template_name_(template_name)
        , rest_(source)
    {
    }

    std::vector<Token> scan()
    {
        while (!rest_.empty()) {
            scan_text(next_tag());
            if (rest_.starts_with("{#"))
                skip_comment();
            else if (const std::size_t length = length_of_tag(rest_, "raw"))
                scan_raw(length);
            else if (!rest_.empty())
                scan_tag();
        }
        // `Tokens::peek` relies on this token being last.
        add(Token::Kind::end, "the end of the template");
        return std::move(tokens_);
    }

private:
    [[noreturn]] void fail(std::string_view problem) const { throw TemplateError(template_name_, line_, problem); }

    void add(Token::Kind kind, std::string_view text) { tokens_.push_back({kind, std::string(text), line_}); }

    // The one place where `rest_` shrinks, which keeps `line_` in step. A length of npos takes
    // everything that is left, as the callers expect when their search finds nothing.
    std::string_view take(std::size_t length)
    {
        const std::string_view taken = rest_.substr(0, length);
        rest_.remove_prefix(taken.size());
        line_ += static_cast<int>(std::ranges::count(taken, '\n'));
        return taken;
    }

    void skip_blanks() { take(rest_.find_first_not_of(blanks)); }

    // Takes the rest of a tag. One that ends like "-%}" takes the white space after it along.
    void finish_tag(std::size_t length)
    {
        const std::string_view taken = take(length);
        // The third character from the end is the one before the two closing characters. The size
        // check keeps the index in range for a bare `}}`.
        if (taken.size() > 2 && taken[taken.size() - 3] == '-')
            skip_blanks();
    }

    std::size_t next_tag() const
    {
        std::size_t brace = rest_.find('{');
        // A brace on its own, as in a style sheet, is ordinary text.
        while (brace != npos && !(brace + 1 < rest_.size() && is_among(rest_[brace + 1], "{%#")))
            brace = rest_.find('{', brace + 1);
        return brace;
    }

    // The length of the tag {% keyword %} at the start of `source`, or 0.
    static std::size_t length_of_tag(std::string_view source, std::string_view keyword)
    {
        const std::size_t end = source.starts_with("{%") ? source.find("%}", 2) : npos;
        if (end == npos)
            return 0;
        std::string inside(source.substr(2, end - 2));
        // Dropping dashes and blanks lets `{%- raw -%}` match `raw`, with a length of 11.
        std::erase_if(inside, [](char character) { return character == '-' || is_among(character, blanks); });
        return inside == keyword ? end + 2 : 0;
    }

    void scan_text(std::size_t length)
    {
        std::string_view text = take(length);
        // `rest_` now starts with the next tag, and one like `{{-` strips the blanks before it.
        // For text that is all blanks the search gives npos, and npos + 1 is 0, so nothing
        // remains.
        if (rest_.size() > 2 && rest_[2] == '-')
            text = text.substr(0, text.find_last_not_of(blanks) + 1);
        if (!text.empty())
            add(Token::Kind::text, text);
    }

    void skip_comment()
    {
        // Starts after the opening, so that the `#` in `{#}` does not close the comment too.
        const std::size_t end = rest_.find("#}", 2);
        if (end == npos)
            fail("the comment is not closed");
        finish_tag(end + 2);
    }

    void scan_raw(std::size_t opening_length)
    {
        finish_tag(opening_length);
        // Other tags on the way are passed over and end up in the text unchanged.
        for (std::size_t tag = rest_.find("{%"); tag != npos; tag = rest_.find("{%", tag + 1)) {
            if (const std::size_t length = length_of_tag(rest_.substr(tag), "endraw")) {
                scan_text(tag);
                finish_tag(length);
                return;
            }
        }
        fail("expected 'endraw'");
    }

    void scan_tag()
    {
        const std::string_view closing = rest_.starts_with("{{") ? "}}" : "%}";
        add(Token::Kind::word, take(2));
        // The text before was trimmed in `scan_text`, so the dash is just dropped. This makes
        // `{{-1}}` the number 1, while `{{ -1 }}` is negative.
        if (rest_.starts_with('-'))
            take(1);

        // Maps can end in the same characters as the tag. In `{{ {"a": {"b": 1}} }}` the count is
        // 2 at the first `}}`, so it closes the maps, and 0 at the second, which closes the tag.
        int open_braces = 0;
        for (skip_blanks(); !rest_.empty(); skip_blanks()) {
            // A dash belongs to the end of the tag only directly before it; elsewhere it is an
            // operator.
            const std::size_t dash = rest_.starts_with('-') ? 1 : 0;
            if (open_braces <= 0 && rest_.substr(dash).starts_with(closing)) {
                add(Token::Kind::word, closing);
                finish_tag(dash + closing.size());
                return;
            }
            if (is_among(rest_.front(), "{}"))
                open_braces += rest_.front() == '{' ? 1 : -1;
            scan_token();
        }
    }

    void scan_token()
    {
        // Other symbols become words of one character, and the parser rejects those it does not
        // know.
        static constexpr std::array<std::string_view, 5> pairs{"==", "!=", "<=", ">=", "//"};
        if (is_among(rest_.front(), "'\""))
            scan_string();
        else if (is_among(rest_.front(), digits))
            add(Token::Kind::number, take(rest_.find_first_not_of("0123456789.")));
        else if (is_among(rest_.front(), name_characters))
            add(Token::Kind::word, take(rest_.find_first_not_of(name_characters)));
        else
            add(Token::Kind::word, take(std::ranges::count(pairs, rest_.substr(0, 2)) != 0 ? 2 : 1));
    }

    void scan_string()
    {
        std::string value;
        for (std::size_t index = 1; index < rest_.size(); ++index) {
            // Only the same kind of quote ends the string, so the other kind can stand inside it.
            if (rest_[index] == rest_.front()) {
                // Added before the text is taken, so a string over several lines gets the line
                // where it starts.
                add(Token::Kind::string, value);
                take(index + 1);
                return;
            }
            if (rest_[index] == '\\' && index + 1 < rest_.size())
                value += unescape(rest_[++index]);
            else
                value += rest_[index];
        }
        fail("the string is not closed");
    }

    char unescape(char character) const
    {
        if (is_among(character, "\\'\""))
            return character;
        if (is_among(character, "nt"))
            return character == 'n' ? '\n' : '\t';
        fail(fmt::format("unknown escape '\\{}'", character));
    }

    const std::string& template_name_;
    std::string_view rest_;
    int line_ = 1;
    std::vector<Token> tokens_;
};

} // namespace

Tokens::Tokens(const std::string& template_name, std::string_view source)
{
    std::string normalized = text::replace_all(source, "\r\n", "\n");
    // Drops one newline and no more: "a\n\n" still ends in a newline.
    if (normalized.ends_with('\n'))
        normalized.pop_back();
    // The scanner looks into `normalized`, but the tokens own their text and so survive it.
    tokens_ = Scanner(template_name, normalized).scan();
}

const Token& Tokens::peek(std::size_t ahead) const
{
    // Looking past the end gives the end token again, so callers need no check of their own, even
    // after taking it.
    return tokens_[std::min(position_ + ahead, tokens_.size() - 1)];
}

bool Tokens::at(std::string_view word, std::size_t ahead) const
{
    // Checking the kind keeps the string `"if"` from being read as the keyword.
    return peek(ahead).kind == Token::Kind::word && peek(ahead).text == word;
}

const Token& Tokens::take()
{
    const Token& token = peek();
    ++position_;
    return token;
}

bool Tokens::accept(std::string_view word)
{
    if (!at(word))
        return false;
    take();
    return true;
}

void Tokens::expect(std::string_view word)
{
    if (!accept(word))
        fail(fmt::format("'{}'", word));
}

std::string Tokens::expect_name()
{
    // Words are not empty, and those beginning with a digit are scanned as numbers, so the first
    // character tells a name from a symbol.
    if (peek().kind != Token::Kind::word || !is_among(peek().text.front(), name_characters))
        fail("a name");
    return take().text;
}

void Tokens::fail(std::string_view expected) const
{
    const std::string found = peek().kind == Token::Kind::end ? peek().text : fmt::format("'{}'", peek().text);
    throw ValueError(fmt::format("expected {}, found {}", expected, found));
}

} // namespace tavrinox::jinja
