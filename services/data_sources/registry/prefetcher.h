#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/text/json.h"
#include "platform/threads/prefetch_queue.h"

namespace tavrinox {

// Asks in the background for what the user is likely to open next, so that the caches hold it by
// then: the details of the first ten patients of a search, the metadata of a patient's hundred first recent
// recordings. Results are dropped and errors only logged at debug level. Thread-safe.
class Prefetcher {
public:
    using FetchDetails = std::function<std::optional<Json>(const std::string& patient_id)>;
    using FetchMetadata = std::function<void(const std::string& path)>;

    Prefetcher(FetchDetails fetch_details, FetchMetadata fetch_metadata);
    ~Prefetcher() { stop(); }

    void prefetch_patient_details(const std::vector<Json>& patients, int limit);
    void prefetch_recent_image_metadata(const std::string& patient_id, int days);

    // Gives up what is waiting, and waits for what is being fetched.
    void stop();

private:
    void queue_recent_recordings(const std::string& patient_id, int days);
    void queue_metadata(const std::string& path);

    const FetchDetails fetch_details_;
    const FetchMetadata fetch_metadata_;
    // Separate, so that the selected patient does not wait behind the results of a search.
    PrefetchQueue details_queue_;
    PrefetchQueue metadata_queue_;
};

} // namespace tavrinox
