/*
 * Takes volume requests, has the registry turn the path into a source and a local path, and then
 * either hands the request to a source that renders volumes itself or decodes the volume into the
 * cache and renders here. Slices, curve views and background preparations build the cache key in
 * one place, so a volume loaded by one is found by the others. Preparations run on the thread pool
 * and report through job records that clients poll by id.
 */
#include "services/volume/volume_service.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "core/const.h"
#include "platform/errors.h"
#include "services/volume/volume_core.h"

namespace tavrinox {

namespace {

// Absent, null, false, zero and empty values take the fallback; others must convert, or fail with ValueError.
std::int64_t bounded_integer(const Json& payload, const char* key, std::int64_t fallback, std::int64_t lowest,
                             std::int64_t highest)
{
    const Json& value = text::field(payload, key);
    // Zero counts as absent here, so it does not end at the lower bound: for the panorama's
    // `targetCount`, 0 gives the fallback 1000, while 50 gives 200 and 5000 gives 1600.
    const std::int64_t number = text::truthy(value) ? text::to_integer(value) : fallback;
    return std::max(lowest, std::min(number, highest));
}

// Sets no bounds of its own. The reformat limits its width afterwards, whereas the panorama's
// thickness goes to the renderer as converted; a thickness of 0 becomes the fallback 30.
double float_or(const Json& payload, const char* key, double fallback)
{
    const Json& value = text::field(payload, key);
    return text::truthy(value) ? text::to_float(value) : fallback;
}

// The returned reference must not outlive the payload. Only the number of points is checked here;
// their coordinates are read when the curve is mapped to raw pixels.
const Json& curve_points(const Json& payload)
{
    const Json& points = text::field(payload, "points");
    if (!points.is_array() || points.size() < 2)
        throw ValueError("mindestens zwei Kurvenpunkte erforderlich");
    return points;
}

RenderOptions payload_render_options(const Json& payload)
{
    return build_render_options(text::field(payload, "windowCenter"), text::field(payload, "windowWidth"),
                                text::field(payload, "blackLevel"));
}

TargetFormat curve_view_format(std::optional<TargetFormat> output_format, const Json& payload)
{
    if (output_format)
        return *output_format;
    return normalize_output_format(text::value_or(text::field(payload, "format"), "png"));
}

// The source gets the path in its own terms instead of the reference that the client sent. A
// payload that is no object becomes an empty one, so the field lookups that follow find nothing
// and a local curve view ends in the error about missing points.
Json local_copy(const Json& payload, const std::string& local_path)
{
    Json copy = payload.is_object() ? payload : Json::object();
    copy["path"] = local_path;
    return copy;
}

} // namespace

// The callback holds `this` and uses the cache. Members are destroyed in reverse order, so the
// watch goes before the cache; keep that order in the class when adding members.
VolumeService::VolumeService(DataSourceRegistry& registry, std::size_t job_threads)
    : registry_(registry)
    , cache_(3, 600, VOLUME_CACHE_MAX_MEMORY)
    , archives_watch_(registry.on_archives_changed([this] { cache_.clear(); }))
    , pool_(job_threads)
{
}

VolumeService::~VolumeService()
{
    // Running preparations still write to the job records and the cache, so they have to end while
    // those members exist.
    pool_.stop();
}

// The callback's result is carried out through an optional, so `work` may return a type without a
// default constructor. The dereference relies on `read_path` either running the callback or
// throwing.
template <class Work>
auto VolumeService::on_volume(const std::string& path, const Work& work)
{
    std::optional<decltype(work(std::declval<const Routed&>()))> answer;
    registry_.read_path(path, [&](const Routed& routed) { answer.emplace(work(routed)); });
    return std::move(*answer);
}

namespace {

// The key of an image reference with its source's prefix is the reference itself, with what tells the file from
// another that the archive files under the same path later.
std::string volume_key(const Routed& routed)
{
    std::string key = routed.source->key() + "::" + routed.local;
    // Source key `a`, local path `b.dcm` and identity `7` give `a::b.dcm|7`; without an identity
    // the key is `a::b.dcm`.
    if (const std::string identity = routed.source->image_identity(routed.local); !identity.empty())
        key += "|" + identity;
    return key;
}

} // namespace

VolumePtr VolumeService::load_volume_for_source(const Routed& routed)
{
    return cache_.get(volume_key(routed),
                      [&] { return load_dicom_volume_from_result(routed.source->get_image_stream(routed.local, {})); });
}

ImageResult VolumeService::get_volume_slice_stream(const std::string& path, const SliceQuery& query)
{
    return on_volume(path, [&](const Routed& routed) { return slice_of(routed, query); });
}

ImageResult VolumeService::slice_of(const Routed& routed, const SliceQuery& query)
{
    // An unreadable index counts as 0. Out-of-range values are clamped when the slice is cut here;
    // a source that renders itself receives the number unclamped, since the size of its volume is
    // not known at this point.
    const std::int64_t index = parse_int(query.index).value_or(0);
    if (routed.source->renders_volumes()) {
        // Null stays absent for the source instead of becoming 1900, 3200 or 600, which the local
        // rendering further down fills in. Other values are passed on as text without being
        // parsed.
        const auto optional_text = [](const Json& value) {
            return value.is_null() ? std::nullopt : std::optional<std::string>(text::to_text(value));
        };
        return routed.source->get_volume_slice_stream(routed.local,
                                                      {.axis = axis_word(query.axis),
                                                       .index = index,
                                                       .window_center = optional_text(query.window_center),
                                                       .window_width = optional_text(query.window_width),
                                                       .black_level = optional_text(query.black_level),
                                                       .format = format_word(query.format)});
    }
    const VolumePtr volume = load_volume_for_source(routed);
    const RenderOptions options = build_render_options(query.window_center, query.window_width, query.black_level);
    return encode_slice_image(extract_slice_image(*volume, query.axis, index, options), query.format);
}

template <class Render>
ImageResult VolumeService::render_curve_view(const std::string& path, const Json& payload,
                                             std::optional<TargetFormat> output_format, CurveViewOfSource remote,
                                             const Render& render)
{
    return on_volume(
        path, [&](const Routed& routed) { return curve_view_of(routed, payload, output_format, remote, render); });
}

template <class Render>
ImageResult VolumeService::curve_view_of(const Routed& routed, const Json& payload,
                                         std::optional<TargetFormat> output_format, CurveViewOfSource remote,
                                         const Render& render)
{
    // The copy has to live until the view is rendered, because the points refer into it. The
    // format is settled before the branch since both ways need it. A source that renders itself
    // gets the points unchecked.
    const Json copy = local_copy(payload, routed.local);
    const TargetFormat format = curve_view_format(output_format, copy);
    if (routed.source->renders_volumes())
        return ((*routed.source).*remote)(routed.local, copy, format_word(format));

    // The points are checked before the volume is loaded.
    const Json& points = curve_points(copy);
    const VolumePtr volume = load_volume_for_source(routed);
    return encode_slice_image(render(*volume, points, payload_render_options(copy), copy), format);
}

ImageResult VolumeService::get_volume_panorama_stream(const std::string& path, const Json& payload,
                                                      std::optional<TargetFormat> output_format)
{
    return render_curve_view(
        path, payload, output_format, &BaseDataSource::get_volume_panorama_stream,
        [](const DicomVolume& volume, const Json& points, const RenderOptions& options, const Json& copy) {
            const double thickness = float_or(copy, "thickness", 30.0);
            // The upper bound equals `max_curve_positions`. This number becomes the width of the
            // image, while the samples per ray apply across the slab, along the curve normal.
            const std::int64_t target_count = bounded_integer(copy, "targetCount", 1000, 200, 1600);
            const std::int64_t samples_per_ray = bounded_integer(copy, "samplesPerRay", 24, 3, 48);
            return generate_panorama_from_curve(volume, points, thickness, options, target_count, samples_per_ray);
        });
}

ImageResult VolumeService::get_volume_reformat_stream(const std::string& path, const Json& payload,
                                                      std::optional<TargetFormat> output_format)
{
    return render_curve_view(
        path, payload, output_format, &BaseDataSource::get_volume_reformat_stream,
        [](const DicomVolume& volume, const Json& points, const RenderOptions& options, const Json& copy) {
            const ReformatMode mode = normalize_reformat_mode(text::field(copy, "mode"));
            // A present position wins even when it is null.
            const Json position = copy.contains("position") ? copy["position"]
                : copy.contains("index")                    ? copy["index"]
                                                            : Json(0.5);
            // A position given as an index counts these resampled points, not the points sent: 350
            // lies near the middle of the default 700 but only a quarter along a curve of 1400.
            const std::int64_t target_count = bounded_integer(copy, "targetCount", 700, 100, 1400);
            const std::int64_t sample_count = bounded_integer(copy, "sampleCount", 320, 64, 800);
            double width_mm = float_or(copy, "widthMm", 60.0);
            // Both comparisons are false for a value that is not a number, so this one leaves it
            // alone and the negated one below turns it into 5. A width of 200 becomes 160.
            if (width_mm > 160.0)
                width_mm = 160.0;
            // Also where the width is not a number.
            if (!(width_mm >= 5.0))
                width_mm = 5.0;
            return generate_reformat_from_curve(volume, points, mode, position, options, target_count, sample_count,
                                                width_mm);
        });
}

Preparation VolumeService::prepare_volume(const std::string& path)
{
    Json answer = registry_.prepare_volume(path);
    if (answer.is_object() && !answer.empty())
        return {std::move(answer), true};
    // The record must exist before the task is submitted, as updates to an unknown id are dropped.
    // The caller gets this first copy, still "queued", even if the worker has already moved on.
    Json job = jobs_.create(path);
    const std::string id = job["id"];
    // The task outlives this call, hence the id and the path are captured by value.
    if (!pool_.submit([this, id, path] { run_volume_prepare_job(id, path); }))
        throw RuntimeError("Die Vorbereitung des Volumens konnte nicht gestartet werden.");
    return {std::move(job), false};
}

std::optional<Json> VolumeService::get_local_job(const std::string& job_id)
{
    return jobs_.get(job_id);
}

Json VolumeService::get_volume_prepare_status(const std::string& source_key, const std::string& job_id)
{
    return registry_.get_volume_prepare_status(source_key, job_id);
}

Json VolumeService::get_volume_cache_status()
{
    Json report = {{"local", cache_.status()}};
    report["remote"] = registry_.get_source_volume_caches();
    return report;
}

Json VolumeService::clear_volume_cache(const std::string& path, const std::string& source_key)
{
    Json result = {{"local", nullptr}};
    // With a source key the local cache is left untouched, and the null tells that apart from a
    // count of 0.
    if (source_key.empty())
        result["local"] = path.empty() ? cache_.clear() : clear_volume(path);
    result["remote"] = registry_.clear_source_volume_caches(path, source_key);
    return result;
}

std::size_t VolumeService::clear_volume(const std::string& path)
{
    // A page names the volume by its bound reference, perhaps without the source's prefix; the views keep it under
    // the source and the local path that the reference opens to.
    try {
        return on_volume(path, [&](const Routed& routed) { return cache_.clear(volume_key(routed)); });
    } catch (const NotFoundError&) {
        return 0; // No archive claims the path, so no view has kept a volume under it.
    }
}

void VolumeService::run_volume_prepare_job(const std::string& job_id, const std::string& path)
{
    // The request that started the job has been answered by now, so a failure can only be told
    // through the record.
    try {
        jobs_.update(job_id, {{"state", "loading"}, {"progress", 5}, {"message", "Lade Volumendaten..."}});
        // Under the same key as the views, so that they find the volume.
        const VolumePtr volume = on_volume(path, [&](const Routed& routed) { return load_volume_for_source(routed); });
        jobs_.update(job_id,
                     {{"state", "preparing"}, {"progress", 50}, {"message", "Volumen geladen, bereite Slices vor..."}});

        // An empty dimension counts as 1, also in the reported result, which makes its middle
        // index 0.
        const std::size_t frames = std::max<std::size_t>(volume->frames, 1);
        const std::size_t rows = std::max<std::size_t>(volume->rows, 1);
        const std::size_t cols = std::max<std::size_t>(volume->cols, 1);
        // Sagittal slices are counted along the columns and coronal ones along the rows.
        const std::pair<SliceAxis, std::size_t> warmup[] = {
            {SliceAxis::axial, frames / 2}, {SliceAxis::sagittal, cols / 2}, {SliceAxis::coronal, rows / 2}};
        // The file's own window is used here, unlike in the views; where the file has none,
        // `Window` falls back to 1024 and 4096.
        const RenderOptions options{volume->window_center, volume->window_width, std::nullopt};
        for (std::size_t step = 1; const auto& [axis, index] : warmup) {
            // The encoded image is dropped; the views profit from the cached volume. A slice that
            // throws here puts the job into "error".
            encode_slice_image(extract_slice_image(*volume, axis, static_cast<std::int64_t>(index), options),
                               TargetFormat::png);
            // Gives 73, 81 and 90 for the three slices. Without the cast, integer division would
            // make the first two 65.
            const auto progress = 65 + static_cast<int>(static_cast<double>(step++) / std::size(warmup) * 25);
            jobs_.update(job_id,
                         {{"state", "preparing"},
                          {"progress", progress},
                          {"message", fmt::format("Bereite {}-Slice vor...", axis_word(axis))}});
        }
        const Json cache = cache_.status();
        // State and result go in with one update under the lock, so nobody reads "ready" without
        // the result.
        jobs_.update(job_id,
                     {{"state", "ready"},
                      {"progress", 100},
                      {"message", "Volumen bereit."},
                      {"result", {{"frames", frames}, {"rows", rows}, {"cols", cols}, {"cache", cache}}}});
    } catch (const std::exception& error) {
        // Every logged-in user reads the job: a missing file is named by its reference, as the view routes name
        // it, and never by the server's own path.
        const bool not_found = dynamic_cast<const NotFoundError*>(&error) != nullptr;
        // A failed job also ends at 100, so clients must look at `state` to tell failure from
        // success.
        jobs_.update(job_id,
                     {{"state", "error"},
                      {"progress", 100},
                      {"message", "Fehler beim Vorbereiten des Volumens."},
                      {"error", not_found ? "Volume nicht gefunden: " + path : std::string{error.what()}}});
    }
}

} // namespace tavrinox
