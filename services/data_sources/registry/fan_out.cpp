#include "services/data_sources/registry/fan_out.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/logging/logging.h"
#include "platform/net/http_client.h"

namespace tavrinox {

void run_parallel(std::size_t count, FanOut mode, const std::function<void(std::size_t)>& task)
{
    std::atomic<std::size_t> next = 0;
    const auto work = [&] {
        for (std::size_t index = next++; index < count; index = next++) {
            try {
                task(index);
            } catch (const std::exception& error) {
                logging::error("Fehler bei paralleler Datenquellenabfrage: {}", error.what());
            }
        }
    };

    const std::size_t max_threads = mode == FanOut::parallel ? 4 : 1;
    std::vector<std::jthread> helpers;
    while (helpers.size() + 1 < std::min(count, max_threads))
        helpers.emplace_back(work);
    work();
}

void ask_guarded(BaseDataSource& source, std::string_view operation, const std::function<void()>& question)
{
    try {
        question();
    } catch (const net::HttpTimeoutError& error) {
        source.mark_unavailable(error.what());
        logging::error("Datenquelle '{}' Fehler bei {}: {}", source.key(), operation, error.what());
    } catch (const std::exception& error) {
        logging::error("Datenquelle '{}' Fehler bei {}: {}", source.key(), operation, error.what());
    }
}

} // namespace tavrinox
