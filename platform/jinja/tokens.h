// Splits a template into text and the words inside its tags.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrinox::jinja {

struct Token {
    // A `word` is a name, a keyword, an operator or one of the delimiters {{ }} {% %}.
    enum class Kind { text, word, number, string, end };

    Kind kind;
    std::string text;
    int line;
};

// A cursor over the tokens of one template. Comments are gone and white-space control is applied.
class Tokens {
public:
    // Throws TemplateError.
    Tokens(const std::string& template_name, std::string_view source);

    const Token& peek(std::size_t ahead = 0) const;
    bool at(std::string_view word, std::size_t ahead = 0) const;
    const Token& take();
    // Takes the next token if it is that word.
    bool accept(std::string_view word);

    // These throw ValueError when something else comes next.
    void expect(std::string_view word);
    std::string expect_name();
    [[noreturn]] void fail(std::string_view expected) const;

private:
    std::vector<Token> tokens_;
    std::size_t position_ = 0;
};

} // namespace tavrinox::jinja
