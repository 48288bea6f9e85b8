#include "core/refused_links.h"

#include <mutex>
#include <set>
#include <string>

#include "platform/logging/logging.h"

namespace tavrinox {

void log_refused_link(const os::OutsideFolderError& error)
{
    // Forgetting them all now and then costs a repeated line at worst, and keeps the memory bounded.
    constexpr std::size_t most_remembered = 10'000;
    static std::mutex mutex;
    static std::set<std::string> logged;

    const std::string link = os::utf8_of(error.path());
    const std::string location = os::utf8_of(error.location());
    {
        const std::lock_guard lock(mutex);
        if (logged.size() >= most_remembered)
            logged.clear();
        if (!logged.insert(link + '\n' + location).second)
            return;
    }
    logging::warning("Verknüpfung verweigert, sie führt aus dem Archivordner hinaus: {} -> {} ({})", link, location,
                     error.what());
}

} // namespace tavrinox
