#include "platform/os/memory.h"

namespace tavrinox::os {

// Large pages on Windows need a privilege that a service does not hold by default.
void prefer_large_pages(std::span<std::byte>) { }

// The Windows heap keeps no arenas per thread.
void bound_retained_memory() { }

} // namespace tavrinox::os
