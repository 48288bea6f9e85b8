#include "apps/main/masking.h"

#include "platform/text/encoding.h"
#include "platform/text/strings.h"

namespace tavrinox {
namespace {

constexpr const char* mask = "***";

// A mistyped or shortened option is masked too: its value is a password all the same.
bool is_password_option(std::string_view word)
{
    return word.starts_with('-') && text::ascii_lower(text::trim_start(word, "-")).starts_with("pa");
}

} // namespace

std::string loggable_command_line(const std::vector<std::string>& words)
{
    std::vector<std::string> shown = words;
    for (std::size_t index = 1; index < words.size(); ++index) {
        if (!is_password_option(words[index]))
            continue;
        if (const auto assignment = text::split_once(words[index], "="))
            shown[index] = std::string(assignment->first) + "=" + mask;
        else if (index + 1 < words.size())
            shown[++index] = mask;
    }
    return "['" + text::join(shown, "', '") + "']";
}

std::string loggable_target(const web::Request& request)
{
    std::string path = request.path();
    for (const std::string_view prefix : {"/reset-password/", "/sso/login/"}) {
        if (const auto position = path.find(prefix); position != std::string::npos)
            path.replace(position + prefix.size(), std::string::npos, mask);
    }
    path = text::percent_encode(path, "/*");
    if (request.query_string().empty())
        return path;

    // The key may also stand inside another parameter's value, as in the `next` of the login page.
    auto parameters = text::split(request.query_string(), "&");
    for (auto& parameter : parameters) {
        if (text::contains(text::ascii_lower(text::percent_decode(parameter)), "api_key"))
            parameter = parameter.substr(0, parameter.find('=')) + "=" + mask;
    }
    return path + "?" + text::join(parameters, "&");
}

} // namespace tavrinox
