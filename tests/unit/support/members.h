#pragma once

#include <functional>
#include <ranges>
#include <type_traits>
#include <vector>

namespace tavrinox {

// What `member` gives for each element of `range`, in order: `members(user.logins, &OpenLogin::id)`.
template <std::ranges::input_range Range, typename Member>
auto members(const Range& range, Member member)
{
    using Value = std::remove_cvref_t<std::invoke_result_t<Member&, std::ranges::range_reference_t<const Range>>>;
    std::vector<Value> values;
    for (const auto& element : range)
        values.push_back(std::invoke(member, element));
    return values;
}

} // namespace tavrinox
