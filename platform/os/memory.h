#pragma once

#include <cstddef>
#include <span>

namespace tavrinox::os {

// Asks the system to back the pages inside `bytes` with large pages where it can. A walk that touches every page of
// a large buffer, as a slice across a volume does, then waits far less for the translation of addresses. A hint only.
void prefer_large_pages(std::span<std::byte> bytes);

} // namespace tavrinox::os
