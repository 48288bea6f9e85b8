/*
 * Renders templates by name or from given text. `render` gets a parsed template from `load`, which
 * asks the loaders in order and keeps the result in `parsed_`, while `render_text` parses its
 * source anew on each call. Both end in `run`, which fills the outermost scope from the context
 * and passes `load` on, so that layouts and included templates come from the same cache.
 */
#include "platform/jinja/environment.h"

#include <fmt/format.h>

#include "platform/jinja/template.h"
#include "platform/os/files.h"

namespace tavrinox::jinja {

namespace {

Value wrap(const Function& function)
{
    // Keeps a reference to the function, so the context must live until the rendering ends.
    return Value::callable([&function](const Arguments& arguments) {
        Json positional = Json::array();
        for (const Value& value : arguments.positional)
            positional.push_back(value.json());
        Json keywords = Json::object();
        for (const auto& [name, value] : arguments.keywords)
            keywords[name] = value.json();
        return Value(function(positional, keywords));
    });
}

} // namespace

TemplateError::TemplateError(std::string_view template_name, int line, std::string_view problem)
    : RuntimeError(fmt::format("{}, line {}: {}", template_name, line, problem))
{
}

Loader directory_loader(std::filesystem::path directory)
{
    return [directory = std::move(directory)](const std::string& name) -> std::optional<std::string> {
        const auto file = directory / name;
        if (!os::is_file(file))
            return std::nullopt;
        return os::read_file(file);
    };
}

Loader map_loader(std::map<std::string_view, std::string_view> templates)
{
    return [templates = std::move(templates)](const std::string& name) -> std::optional<std::string> {
        const auto found = templates.find(name);
        if (found == templates.end())
            return std::nullopt;
        return std::string(found->second);
    };
}

Environment::Environment(std::vector<Loader> loaders)
    : loaders_(std::move(loaders))
{
}

std::string Environment::render(const std::string& name, const Context& context) const
{
    return run(*load(name), context);
}

std::string Environment::render_text(const std::string& name, std::string_view source, const Context& context) const
{
    return run(parse_template(name, source), context);
}

std::shared_ptr<const Template> Environment::load(const std::string& name) const
{
    // Held while a loader reads and the template is parsed. Parsing loads no other template, since
    // `extends` and `include` do that while rendering, so the mutex is not locked twice.
    const std::lock_guard lock(mutex_);
    if (const auto found = parsed_.find(name); found != parsed_.end())
        return found->second;
    for (const Loader& loader : loaders_) {
        // A parse error leaves no empty entry behind, because the right side is evaluated before
        // `parsed_[name]`.
        if (const auto source = loader(name))
            return parsed_[name] = std::make_shared<const Template>(parse_template(name, *source));
    }
    throw NotFoundError(fmt::format("template '{}' not found", name));
}

std::string Environment::run(const Template& page, const Context& context) const
{
    Scope globals;
    for (const auto& [name, function] : context.functions)
        globals.set(name, wrap(function));
    for (const auto& [name, value] : context.variables.get_ref<const Json::object_t&>())
        globals.set(name, Value::borrowed(value));

    // The reference stays valid after the shared pointer is gone, because `parsed_` holds the
    // template and drops no entry.
    Rendering rendering{.load = [this](const std::string& name) -> const Template& { return *load(name); }};
    std::string output;
    render_template(page, rendering, globals, output);
    return output;
}

} // namespace tavrinox::jinja
