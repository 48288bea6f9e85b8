/*
 * Turns a search result or a selected patient into queued jobs that call the two functions given
 * at construction. A search fills the details queue. A selected patient takes two stages on the
 * metadata queue: one job reads the details and then adds a further job for each recent recording.
 * A job catches its own std::exception, so a failing fetch does not reach the queue's thread. What
 * the two functions use must outlive the queues.
 */
#include "services/data_sources/registry/prefetcher.h"

#include <algorithm>
#include <ranges>
#include <utility>

#include "core/const.h"
#include "platform/logging/logging.h"
#include "services/data_sources/registry/recordings.h"

namespace tavrinox {

namespace {

// Two patient lists.
constexpr std::size_t max_waiting_patients = 40;
// What the prefetch fetches of one search and of one patient's recent recordings at most: a peer's list may be far
// longer than anyone opens, and each of its answers may be large.
constexpr int most_patients_of_a_search = 10;
constexpr std::size_t most_recent_images = 100;

} // namespace

Prefetcher::Prefetcher(FetchDetails fetch_details, FetchMetadata fetch_metadata)
    : fetch_details_(std::move(fetch_details))
    , fetch_metadata_(std::move(fetch_metadata))
    , details_queue_(max_waiting_patients, "patient-details-prefetch")
    , metadata_queue_(DATA_SOURCE_METADATA_CACHE_MAX, "patient-metadata-prefetch")
{
}

void Prefetcher::prefetch_patient_details(const std::vector<Json>& patients, int limit)
{
    // `limit` must not be negative, as std::views::take needs a count of at least zero. A limit of
    // 50 takes 10 patients, a limit of 3 takes 3.
    for (const Json& patient : patients | std::views::take(std::min(limit, most_patients_of_a_search))) {
        const std::string id = record_text(patient, "id");
        if (id.empty())
            continue;
        // The id is captured by value, since the job can run after the caller's list is gone.
        details_queue_.add(id, [this, id] {
            try {
                fetch_details_(id);
            } catch (const std::exception& error) {
                logging::debug("Patientendetails-Prefetch fehlgeschlagen für {}: {}", id, error.what());
            }
        });
    }
}

void Prefetcher::prefetch_recent_image_metadata(const std::string& patient_id, int days)
{
    // Jobs for patients and for images share this queue; the prefixes keep an id and a path of the
    // same text from being one key.
    metadata_queue_.add("patient " + patient_id, [this, patient_id, days] {
        try {
            queue_recent_recordings(patient_id, days);
        } catch (const std::exception& error) {
            logging::debug("Metadata-Prefetch für Patient {} fehlgeschlagen: {}", patient_id, error.what());
        }
    });
}

void Prefetcher::queue_recent_recordings(const std::string& patient_id, int days)
{
    const std::optional<Json> details = fetch_details_(patient_id);
    if (!details)
        return;
    // Taken once, so that one moment decides for the whole list.
    const text::DateTime now = text::local_now();
    std::size_t queued = 0;
    for (const Json& recording : text::field(*details, "aufnahmen")) {
        const std::string path = first_record_text(recording, {"orig", "path"});
        if (queued == most_recent_images)
            break;
        // Only recordings that are queued count towards the hundred; those without a path or too
        // old are passed over.
        if (!path.empty() && text::time_between(parse_record_datetime(recording), now) <= std::chrono::days(days)) {
            queue_metadata(path);
            ++queued;
        }
    }
}

void Prefetcher::queue_metadata(const std::string& path)
{
    metadata_queue_.add("image " + path, [this, path] {
        try {
            fetch_metadata_(path);
        } catch (const std::exception& error) {
            logging::debug("Metadata-Prefetch fehlgeschlagen für {}: {}", path, error.what());
        }
    });
}

void Prefetcher::stop()
{
    details_queue_.stop();
    metadata_queue_.stop();
}

} // namespace tavrinox
