// A parsed template: statements that append to the output.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/jinja/value.h"

namespace tavrinox::jinja {

struct Frame;

using Statement = std::function<void(Frame&)>;
using Body = std::vector<Statement>;

struct Template {
    Body body;
    std::map<std::string, Body> blocks;
};

// What one rendering shares with all the templates it extends and includes.
struct Rendering {
    std::function<const Template&(const std::string& name)> load;
    int depth = 0;
};

// Both throw TemplateError.
Template parse_template(const std::string& name, std::string_view source);
void render_template(const Template& page, Rendering& rendering, const Scope& variables, std::string& output);

} // namespace tavrinox::jinja
