// The records of background volume preparations. Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/text/json.h"

namespace tavrinox {

// A job record is {id, path, state, progress, message, created, updated, error, result}. `state` goes from "queued"
// through "loading" and "preparing" to "ready" or "error"; a record is dropped once it has not been updated for
// `ttl_seconds`.
class VolumePrepareJobs {
public:
    using Clock = std::function<double()>;

    explicit VolumePrepareJobs(double ttl_seconds = 900, Clock clock = {});

    // The new record, queued.
    Json create(const std::string& path);
    // Merges `fields` into the record and stamps it. Returns the record afterwards, or nothing for an unknown id.
    std::optional<Json> update(const std::string& job_id, const Json& fields);
    std::optional<Json> get(const std::string& job_id);

private:
    void cleanup_locked();

    const double ttl_seconds_;
    const Clock clock_;
    std::mutex mutex_;
    std::map<std::string, Json> jobs_;
};

} // namespace tavrinox
