/*
 * Keeps the job records as JSON objects in a map behind one mutex and hands out copies, so no
 * caller holds a reference into the map. Creating and reading a record first sweep out the expired
 * ones, while an update touches only the record it names and renews its stamp, which keeps a
 * reporting job alive.
 */
#include "services/volume/volume_jobs.h"

#include "platform/crypto/random.h"
#include "platform/text/strings.h"
#include "services/volume/volume_cache.h"

namespace tavrinox {

VolumePrepareJobs::VolumePrepareJobs(double ttl_seconds, Clock clock)
    : ttl_seconds_(ttl_seconds)
    , clock_(clock ? std::move(clock) : Clock(wall_clock_seconds))
{
}

Json VolumePrepareJobs::create(const std::string& path)
{
    const std::string id = text::replace_all(crypto::random_uuid(), "-", "");
    const double created = clock_();
    Json job = {{"id", id},
                {"path", path},
                {"state", "queued"},
                {"progress", 0},
                {"message", "Warte auf Verarbeitung..."},
                {"created", created},
                {"updated", clock_()},
                {"error", nullptr},
                {"result", nullptr}};
    const std::scoped_lock lock(mutex_);
    cleanup_locked();
    jobs_[id] = job;
    return job;
}

std::optional<Json> VolumePrepareJobs::update(const std::string& job_id, const Json& fields)
{
    const std::scoped_lock lock(mutex_);
    const auto found = jobs_.find(job_id);
    if (found == jobs_.end())
        return std::nullopt;
    for (const auto& [name, value] : fields.items())
        found->second[name] = value;
    // Stamped after the merge, so an `updated` among the fields does not survive.
    found->second["updated"] = clock_();
    return found->second;
}

std::optional<Json> VolumePrepareJobs::get(const std::string& job_id)
{
    const std::scoped_lock lock(mutex_);
    cleanup_locked();
    const auto found = jobs_.find(job_id);
    if (found == jobs_.end())
        return std::nullopt;
    return found->second;
}

void VolumePrepareJobs::cleanup_locked()
{
    const double now = clock_();
    // A stamp that is not a number counts as now, which keeps the record. The comparison is
    // strict: with 900 seconds, a record stamped 1000 is still there at 1900.
    std::erase_if(jobs_, [&](const auto& job) {
        const Json& updated = job.second["updated"];
        return now - (updated.is_number() ? updated.get<double>() : now) > ttl_seconds_;
    });
}

} // namespace tavrinox
