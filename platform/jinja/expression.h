#pragma once

#include <functional>

#include "platform/jinja/tokens.h"
#include "platform/jinja/value.h"

namespace tavrinox::jinja {

using Expression = std::function<Value(const Scope&)>;

// Reads one expression and leaves `tokens` after it. Throws ValueError.
Expression parse_expression(Tokens& tokens);

} // namespace tavrinox::jinja
