#pragma once

#include <cstddef>
#include <functional>

namespace tavrinox {

// At least 1.
std::size_t core_count();

// Calls `body` for each index below `count`, spread over the cores, and returns when all calls have ended. After a
// failure no further calls start and the first exception is rethrown. The caller works too, so nested and
// concurrent loops cannot deadlock. For computation, not for waiting.
void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body);

} // namespace tavrinox
