// What expressions work on, and the names under which a template finds it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text/json.h"

namespace tavrinox::jinja {

struct Arguments;

// Immutable and cheap to copy: JSON data, text that is HTML already, something callable, or undefined.
// An operation that doesn't fit the value throws ValueError.
class Value {
public:
    using Callable = std::function<Value(const Arguments&)>;

    Value() = default;
    explicit Value(Json data);
    // `data` must outlive the value and all that is taken from it.
    static Value borrowed(const Json& data);
    static Value markup(std::string html);
    static Value callable(Callable function);

    bool is_defined() const { return data_ || callable_; }
    bool is_markup() const { return is_markup_; }
    bool is_true() const;
    // Null unless the value is data.
    const Json& json() const;
    std::string text() const;
    // The text, escaped unless it is markup.
    std::string html() const;

    // A member of a map, an element of a list or a character of a text; undefined when there is none.
    Value at(const Json& key) const;
    // What a loop runs over: a list's elements, a map's keys or a text's characters.
    std::vector<Value> elements() const;
    Value call(const Arguments& arguments) const;

private:
    Value part(const Json& data) const;

    std::shared_ptr<const Json> data_;
    std::shared_ptr<const Callable> callable_;
    bool is_markup_ = false;
};

struct Arguments {
    std::vector<Value> positional;
    std::vector<std::pair<std::string, Value>> keywords;

    // The argument given at that position or under that name, else `fallback`.
    Value get(std::size_t position, std::string_view name, Value fallback = {}) const;
};

// Variables, which hide those of the enclosing scope.
class Scope {
public:
    explicit Scope(const Scope* enclosing = nullptr)
        : enclosing_(enclosing)
    {
    }

    Value get(std::string_view name) const;
    void set(const std::string& name, Value value);

private:
    const Scope* enclosing_;
    std::vector<std::pair<std::string, Value>> variables_;
};

} // namespace tavrinox::jinja
