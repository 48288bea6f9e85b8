#pragma once

#include <cstddef>
#include <span>

namespace tavrinox::os {

// Asks the system to back the pages inside `bytes` with large pages where it can. A walk that touches every page of
// a large buffer, as a slice across a volume does, then waits far less for the translation of addresses. A hint only.
void prefer_large_pages(std::span<std::byte> bytes);

// Bounds the memory that the allocator keeps for reuse once it has been freed. glibc gives threads up to eight
// arenas per core, and each arena keeps freed memory up to about twice its largest freed buffer, so that a process
// with many threads and large images holds far more than it uses. Here the arenas are a few, unless the environment
// chooses their number itself. Call it first in `main`, before any thread has started.
void bound_retained_memory();

} // namespace tavrinox::os
