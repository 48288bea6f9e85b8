// Renders templates written in a subset of Jinja. Every value is escaped as HTML unless it went through
// `safe` or `tojson`. An unknown name is empty and false, but asking it for an attribute is an error.
//
//   Statements   extends, block (with super()), include, set, with, macro, if, for (with loop), raw
//   Operators    if-else, or, and, not, comparisons, in, ~ + - * // %, a.b, a[b], list and map literals
//   Methods      get, items, keys, values, lower, upper
//   Filters      default, e, int, join, length, lower, safe, string, tojson, trim, upper
//   Tests        defined, none, undefined
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/text/json.h"

namespace tavrinox::jinja {

struct Template;

// A template is malformed or failed while rendering. The text begins with its name and the line.
class TemplateError : public RuntimeError {
public:
    TemplateError(std::string_view template_name, int line, std::string_view problem);
};

// Receives the positional arguments as an array and the keyword arguments as an object.
using Function = std::function<Json(const Json& positional, const Json& keywords)>;

// The names that a template can use.
struct Context {
    Json variables = Json::object();
    std::map<std::string, Function> functions{};
};

// Gives the text of a template, or nothing when it has none of that name.
using Loader = std::function<std::optional<std::string>(const std::string& name)>;

Loader directory_loader(std::filesystem::path directory);
// The texts must outlive the loader.
Loader map_loader(std::map<std::string_view, std::string_view> templates);

// Finds templates and keeps them parsed. Thread-safe.
class Environment {
public:
    // The first loader that knows a name supplies its text.
    explicit Environment(std::vector<Loader> loaders);

    // Throws NotFoundError for an unknown name, and TemplateError.
    std::string render(const std::string& name, const Context& context) const;
    // Renders a template that no loader knows; `name` only appears in errors.
    std::string render_text(const std::string& name, std::string_view source, const Context& context) const;

private:
    std::shared_ptr<const Template> load(const std::string& name) const;
    std::string run(const Template& page, const Context& context) const;

    std::vector<Loader> loaders_;
    mutable std::mutex mutex_;
    mutable std::map<std::string, std::shared_ptr<const Template>> parsed_;
};

} // namespace tavrinox::jinja
