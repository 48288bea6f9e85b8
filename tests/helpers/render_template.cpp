// Lets the tests compare our template engine with Jinja2. Reads {templates, name, variables} from standard input
// and writes the page, or else the error with exit code 1.

#include <iostream>
#include <iterator>

#include "platform/jinja/environment.h"

using namespace tavrinox;

int main()
try {
    const Json job = text::parse_json(std::string(std::istreambuf_iterator<char>(std::cin), {}));
    const jinja::Environment environment({[&](const std::string& name) -> std::optional<std::string> {
        const Json& source = text::field(job["templates"], name);
        return source.is_null() ? std::nullopt : std::optional(source.get<std::string>());
    }});

    jinja::Context context{.variables = job["variables"]};
    context.functions["url_for"] = [](const Json& positional, const Json& keywords) {
        std::string url = text::to_text(positional.at(0));
        for (const Json& value : keywords)
            url += "/" + text::to_text(value);
        return url;
    };
    context.functions["get_flashed_messages"] = [&](const Json&, const Json&) { return job["variables"]["flashes"]; };
    std::cout << environment.render(job["name"], context);
} catch (const std::exception& error) {
    std::cerr << error.what();
    return 1;
}
