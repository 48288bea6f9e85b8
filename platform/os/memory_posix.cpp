#include "platform/os/memory.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace tavrinox::os {

void prefer_large_pages(std::span<std::byte> bytes)
{
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(bytes.data()) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.size()) / page * page;
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void bound_retained_memory()
{
    // Measured on the sample practice under load: four arenas held less than half of what the default held, with the
    // same requests served in the same time.
    constexpr int arenas = 4;
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (std::getenv("MALLOC_ARENA_MAX")
        || (tunables && std::string_view(tunables).find("arena_max") != std::string_view::npos))
        return;
    mallopt(M_ARENA_MAX, arenas);
}

} // namespace tavrinox::os
