// The volume work behind the volume routes. For an archive that keeps its volumes as DICOM files, the file is decoded
// once into the cache and every view is rendered here; a source that renders volumes itself is handed the request.
// Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/images/image_format.h"
#include "core/images/image_result.h"
#include "platform/text/json.h"
#include "platform/threads/thread_pool.h"
#include "services/data_sources/registry/registry.h"
#include "services/volume/volume_cache.h"
#include "services/volume/volume_core.h"
#include "services/volume/volume_jobs.h"

namespace tavrinox {

// The query of a slice: the axis and the format as read, the other values as texts or null.
struct SliceQuery {
    SliceAxis axis = SliceAxis::axial;
    Json index = 0;
    TargetFormat format = TargetFormat::png;
    Json window_center = nullptr;
    Json window_width = nullptr;
    Json black_level = nullptr;
};

// A preparation that has been started.
struct Preparation {
    // The source's answer with `source` set, or the local job record.
    Json job;
    bool is_remote = false;
};

class VolumeService {
public:
    // The registry must outlive the service. `job_threads` bound the preparations that run at once.
    explicit VolumeService(DataSourceRegistry& registry, std::size_t job_threads = 2);
    // Waits for the preparations that are running.
    ~VolumeService();
    VolumeService(const VolumeService&) = delete;
    VolumeService& operator=(const VolumeService&) = delete;

    // A path that no source takes fails with NotFoundError carrying the path. Bad curve values of the panorama and
    // reformat fail with ValueError. `output_format` wins over the payload's `format`.
    ImageResult get_volume_slice_stream(const std::string& path, const SliceQuery& query);
    ImageResult get_volume_panorama_stream(const std::string& path, const Json& payload,
                                           std::optional<TargetFormat> output_format);
    ImageResult get_volume_reformat_stream(const std::string& path, const Json& payload,
                                           std::optional<TargetFormat> output_format);

    // Starts a background preparation of the volume that the views of `path` use. NotFoundError when no source
    // takes the path.
    Preparation prepare_volume(const std::string& path);
    // The local job, or nothing when it is unknown or expired.
    std::optional<Json> get_local_job(const std::string& job_id);
    // The job of the source under that key. NotFoundError for an unknown key.
    Json get_volume_prepare_status(const std::string& source_key, const std::string& job_id);

    // {local: the cache's status, remote: source key to that source's report or {error}}.
    Json get_volume_cache_status();
    // With a source key only that source is asked and `local` is null; otherwise an empty path clears everything.
    Json clear_volume_cache(const std::string& path, const std::string& source_key);

    VolumeCache& cache() { return cache_; }

private:
    // Runs `work` on the source and the local path of the reference, in one state of the archives.
    template <class Work>
    auto on_volume(const std::string& path, const Work& work);
    ImageResult slice_of(const Routed& routed, const SliceQuery& query);
    VolumePtr load_volume_for_source(const Routed& routed);
    // The number of volumes cleared.
    std::size_t clear_volume(const std::string& path);
    void run_volume_prepare_job(const std::string& job_id, const std::string& path);

    using CurveViewOfSource = ImageResult (BaseDataSource::*)(const std::string& path, const Json& payload,
                                                              const std::string& format);

    // A view along a curve, which `render` computes here from the request's points, the decoded volume and the
    // render options, or which `remote` asks of a source that renders volumes itself.
    template <class Render>
    ImageResult render_curve_view(const std::string& path, const Json& payload,
                                  std::optional<TargetFormat> output_format, CurveViewOfSource remote,
                                  const Render& render);
    template <class Render>
    ImageResult curve_view_of(const Routed& routed, const Json& payload, std::optional<TargetFormat> output_format,
                              CurveViewOfSource remote, const Render& render);

    DataSourceRegistry& registry_;
    VolumeCache cache_;
    // Empties the cache when a source is pointed at another archive, whose files have the same names.
    const std::shared_ptr<void> archives_watch_;
    VolumePrepareJobs jobs_;
    // Last, so that it stops before the rest goes.
    ThreadPool pool_;
};

} // namespace tavrinox
