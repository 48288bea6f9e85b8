#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrinox::web {

// Name-value pairs in their order of arrival; a name may repeat. Names are compared exactly.
class Fields {
public:
    using Field = std::pair<std::string, std::string>;

    Fields() = default;
    Fields(std::initializer_list<Field> fields)
        : fields_(fields)
    {
    }

    // The first value of that name.
    std::optional<std::string> get(std::string_view name) const;
    std::vector<std::string> get_all(std::string_view name) const;
    bool contains(std::string_view name) const;

    void add(std::string name, std::string value);
    // Replaces every value of that name.
    void set(std::string name, std::string value);
    void erase(std::string_view name);

    bool empty() const { return fields_.empty(); }
    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }

protected:
    enum class NameCase { significant, ignored };
    Fields(NameCase name_case, std::initializer_list<Field> fields)
        : name_case_(name_case)
        , fields_(fields)
    {
    }

private:
    bool is_named(const Field& field, std::string_view name) const;

    NameCase name_case_ = NameCase::significant;
    std::vector<Field> fields_;
};

// Fields whose names are compared without regard to letter case.
class Headers : public Fields {
public:
    Headers()
        : Fields(NameCase::ignored, {})
    {
    }
    Headers(std::initializer_list<Field> fields)
        : Fields(NameCase::ignored, fields)
    {
    }
};

// Reads "a=1&b=x+y". Never fails: what is not encoded stands for itself, and invalid UTF-8 becomes U+FFFD.
Fields parse_query(std::string_view query);
std::string build_query(const Fields& fields);

// Reads the value of a Cookie header.
Fields parse_cookies(std::string_view header);

// A header value such as `form-data; name="file"`, with the value and the parameter names in lower case.
struct ParameterizedValue {
    std::string value;
    Fields parameters;
};
ParameterizedValue parse_parameterized(std::string_view header);

} // namespace tavrinox::web
