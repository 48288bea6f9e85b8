// The operators, filters, methods and tests of the template language.
#pragma once

#include <string_view>

#include "platform/jinja/value.h"

namespace tavrinox::jinja {

using Operator = Value (*)(const Value& left, const Value& right);
using Builtin = Value (*)(const Value& subject, const Arguments& arguments);

// Each throws ValueError for an unknown name.
Operator find_operator(std::string_view symbol);
Builtin find_filter(std::string_view name);
Builtin find_method(std::string_view name);
Builtin find_test(std::string_view name);

} // namespace tavrinox::jinja
