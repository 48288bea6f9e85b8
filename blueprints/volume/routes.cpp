/*
 * Serves volumes to the viewer: their metadata, slices, panoramas and reformatted views, the state
 * of the cache and the preparation of a volume in advance. Handlers check and normalise the
 * request, then leave the work to one `VolumeService` that they share, or for metadata to the data
 * sources. A preparation is started first and its returned `status_url` polled afterwards; that
 * address carries a `source` when the job runs in a remote archive. A volume that is not found
 * becomes a 404 naming its path.
 */
#include "blueprints/volume/routes.h"

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "platform/errors.h"
#include "platform/text/encoding.h"
#include "platform/text/strings.h"
#include "platform/web/http_error.h"
#include "platform/web/send_file.h"
#include "services/volume/volume_service.h"

namespace tavrinox {

namespace {

// Written out in full for the clients, so it has to change together with the status route and the
// prefix under which the group is mounted.
constexpr std::string_view status_prefix = "/patient/api/volume/prepare/status/";

using ServicePtr = std::shared_ptr<VolumeService>;
using VolumeHandler = web::Response (*)(Application&, VolumeService&, web::Request&);

// Binds a handler to the application and the service. The shared pointer is copied, so the service
// lives as long as any route does; the application is held by reference and must outlive the
// routes.
web::Handler with(Application& app, const ServicePtr& service, VolumeHandler handler)
{
    return [&app, service, handler](web::Request& request) { return handler(app, *service, request); };
}

// Keeps an absent argument apart from an empty one: without `windowCenter` the result is null,
// with "windowCenter=" it is an empty text.
Json arg_or_null(const web::Request& request, std::string_view name)
{
    const auto value = request.arg(name);
    return value ? Json(*value) : Json(nullptr);
}

std::string checked_path(std::string_view path)
{
    std::string trimmed = text::trim(path);
    if (trimmed.empty())
        throw web::HttpError(400, "path fehlt");
    return trimmed;
}

std::string query_path(const web::Request& request)
{
    return checked_path(request.arg("path").value_or(""));
}

// Runs the registry's `work` for the volume at `path`; one that is not found ends the request as 404 naming the path.
template <class Work>
auto for_volume(const std::string& path, const Work& work)
{
    try {
        return work();
    } catch (const NotFoundError&) {
        throw web::HttpError(404, "Volume nicht gefunden: " + path);
    }
}

// A JSON body, or an empty object for a missing, undeclared, malformed or empty one. Other values than objects are
// the client's fault and fail.
Json body_object(const web::Request& request)
{
    Json body = web::json_body(request, web::UnreadableBody::as_empty);
    if (!body.is_object())
        throw ValueError("Der JSON-Inhalt ist kein Objekt.");
    return body;
}

// A view is kept only with a validator and asked for again each time, as a 2-D image is: a save of the settings can
// put another patient's volume under the same reference.
web::Response send_volume_result(const web::Request& request, const ImageResult& result,
                                 const std::string& default_name)
{
    // The validator is computed from the image's content, so another volume under the same path
    // does not pass for the one that the browser kept.
    return web::send_file(request, result.stream,
                          {.mime_type = result.mimetype.empty() ? "image/png" : result.mimetype,
                           .download_name = result.filename.empty() ? default_name : result.filename,
                           .disposition = web::Disposition::displayed,
                           .etag = web::content_etag(result.stream)});
}

Json metadata_for(Application& app, const std::string& path)
{
    return for_volume(path, [&] { return normalize_volume_metadata(app.data_sources.get_metadata(path)); });
}

web::Response volume_metadata(Application& app, VolumeService&, web::Request& request)
{
    return web::json_response(metadata_for(app, query_path(request)));
}

web::Response volume_debug(Application& app, VolumeService&, web::Request& request)
{
    const std::string path = query_path(request);
    const Json metadata = metadata_for(app, path);
    // Normalising has made this an integer, whatever key the archive used for it.
    const std::int64_t frames = metadata["numFrames"];
    // Each axis is limited by the dimension it steps through: 200 frames of 512 rows and 400
    // columns give 200 axial, 400 sagittal and 512 coronal slices. A frame count of zero is still
    // shown as one axial slice.
    return web::json_response(
        {{"ok", true},
         {"path", path},
         {"metadata", metadata},
         {"slice_limits",
          {{"axial", frames == 0 ? 1 : frames}, {"sagittal", metadata["cols"]}, {"coronal", metadata["rows"]}}},
         {"routes",
          {{"metadata", "/patient/api/volume/metadata?path=..."},
           {"slice", "/patient/api/volume/slice?path=...&axis=axial&index=0&format=png"},
           {"panorama", "/patient/api/volume/panorama"},
           {"reformat", "/patient/api/volume/reformat"}}}});
}

web::Response volume_slice(Application&, VolumeService& volumes, web::Request& request)
{
    const std::string path = query_path(request);
    // Axis and format are normalised before the volume is read. The window values and the black
    // level go on as raw text or null, and a missing index means the first slice, 0.
    SliceQuery query{.axis = normalize_axis(arg_or_null(request, "axis")),
                     .index = request.arg("index") ? Json(*request.arg("index")) : Json(0),
                     .format = normalize_output_format(request.arg("format").value_or("png")),
                     .window_center = arg_or_null(request, "windowCenter"),
                     .window_width = arg_or_null(request, "windowWidth"),
                     .black_level = arg_or_null(request, "blackLevel")};
    const ImageResult slice = for_volume(path, [&] { return volumes.get_volume_slice_stream(path, query); });
    return send_volume_result(request, slice, "slice.png");
}

// Shared body of the two views that are posted as JSON; the member pointer chooses which one is
// rendered. The whole body goes to the renderer, so its further fields are read there and only
// `path` and `format` here.
template <ImageResult (VolumeService::*render)(const std::string&, const Json&, std::optional<TargetFormat>)>
web::Response curve_view(VolumeService& volumes, web::Request& request, const std::string& default_name)
{
    const Json body = body_object(request);
    const Json& stated_path = text::field(body, "path");
    const std::string path = checked_path(text::truthy(stated_path) ? text::to_text(stated_path) : "");
    const Json& stated_format = text::field(body, "format");
    const TargetFormat format = normalize_output_format(text::truthy(stated_format) ? stated_format : Json("png"));
    const ImageResult view = for_volume(path, [&] { return (volumes.*render)(path, body, format); });
    return send_volume_result(request, view, default_name);
}

web::Response volume_panorama(Application&, VolumeService& volumes, web::Request& request)
{
    return curve_view<&VolumeService::get_volume_panorama_stream>(volumes, request, "panorama.png");
}

web::Response volume_reformat(Application&, VolumeService& volumes, web::Request& request)
{
    return curve_view<&VolumeService::get_volume_reformat_stream>(volumes, request, "reformat.png");
}

web::Response volume_cache_status(Application&, VolumeService& volumes, web::Request&)
{
    return web::json_response(volumes.get_volume_cache_status());
}

// Both arguments are optional, and unlike elsewhere an empty path is no error here. It is passed
// on as it is, and so is an empty source.
web::Response volume_cache_clear(Application&, VolumeService& volumes, web::Request& request)
{
    const std::string path = text::trim(request.arg("path").value_or(""));
    const std::string source = request.arg("source").value_or("");
    return web::json_response({{"ok", true}, {"result", volumes.clear_volume_cache(path, source)}});
}

// Starts preparing a volume and answers with the address to poll. The path in the body comes
// before the one in the query. A number as path is refused here, whereas `curve_view` would turn
// it into text.
web::Response volume_prepare(Application&, VolumeService& volumes, web::Request& request)
{
    const Json body = body_object(request);
    const Json& stated = text::field(body, "path");
    if (text::truthy(stated) && !stated.is_string())
        throw ValueError("Der Pfad ist kein Text.");
    const std::string path =
        checked_path(text::truthy(stated) ? stated.get<std::string>() : request.arg("path").value_or(""));
    const Preparation preparation = for_volume(path, [&] { return volumes.prepare_volume(path); });
    // A local job is known by its id alone, so its status address needs no source.
    if (!preparation.is_remote) {
        const std::string id = preparation.job["id"];
        return web::json_response(
            {{"ok", true}, {"job_id", id}, {"status_url", std::string(status_prefix) + text::percent_encode(id)}});
    }
    Json answer = {{"ok", true}, {"remote", true}};
    // The remote job's fields are copied over the answer and may replace `ok` or `remote`. The
    // status address is set after them, so that it leads to this server even if the job brings one
    // of its own.
    for (const auto& [name, value] : preparation.job.items())
        answer[name] = value;
    // The source tells `volume_prepare_status` which archive to ask. Job 7 of source "x" gives
    // "/patient/api/volume/prepare/status/7?source=x".
    answer["status_url"] =
        fmt::format("{}{}?source={}", status_prefix, text::percent_encode(text::to_text(preparation.job["job_id"])),
                    text::percent_encode(text::to_text(preparation.job["source"])));
    return web::json_response(answer);
}

web::Response volume_prepare_status(Application&, VolumeService& volumes, web::Request& request)
{
    const std::string job_id = request.param("job_id");
    // They would name a different address once a client has normalised the URL.
    if (job_id == "." || job_id == "..")
        throw web::HttpError(404);
    // With a source the question goes to that archive; without one only the local jobs are
    // searched, and an unknown id is a 404.
    const std::string source = request.arg("source").value_or("");
    if (!source.empty())
        return web::json_response(volumes.get_volume_prepare_status(source, job_id));
    const auto job = volumes.get_local_job(job_id);
    if (!job)
        throw web::HttpError(404);
    return web::json_response(*job);
}

} // namespace

// Brings the metadata of different archives to one set of keys and leaves their other fields in
// place. {"Rows": 512, "Columns": 400} gains rows 512, cols 400, one frame and `isVolume` false.
// Metadata that is no object is treated as empty and yields 0 rows, 0 columns and one frame.
Json normalize_volume_metadata(const Json& metadata)
{
    Json volume = metadata.is_object() ? metadata : Json::object();
    // Empty and missing values take the fallback; a set value that is no integer is not replaced
    // by it but goes through the conversion.
    const auto count = [&](std::initializer_list<std::string_view> keys, std::int64_t fallback) {
        const Json& value = text::first_field(volume, keys);
        return text::truthy(value) ? reading_data([&] { return text::to_integer(value); }) : fallback;
    };
    const std::int64_t rows = count({"rows", "Rows"}, 0);
    const std::int64_t cols = count({"cols", "columns", "Columns"}, 0);
    const std::int64_t frames = count({"numFrames", "frames", "NumberOfFrames"}, 1);
    volume["rows"] = rows;
    volume["cols"] = cols;
    volume["numFrames"] = frames;
    // What the archive states itself is kept; these three are only filled in when absent.
    if (!volume.contains("isVolume"))
        volume["isVolume"] = frames > 1;
    if (!volume.contains("supportedStreaming"))
        volume["supportedStreaming"] = true;
    if (!volume.contains("sliceAxes"))
        volume["sliceAxes"] = {"axial", "sagittal", "coronal"};
    return volume;
}

web::RouteGroup volume_bp(Application& app)
{
    // One service for the whole group: a job started by `/prepare` is looked up in the same
    // instance by its status route.
    const auto volumes = std::make_shared<VolumeService>(app.data_sources);
    web::RouteGroup group{"volume_api", {login_required(app)}};
    group.get("/metadata", "volume_metadata", with(app, volumes, volume_metadata));
    group.get("/cache/status", "volume_cache_status", with(app, volumes, volume_cache_status));
    // Clearing changes state but is reachable by GET as well, hence the refusal of cross-site
    // requests.
    group.route({"POST", "GET"}, "/cache/clear", "volume_cache_clear", with(app, volumes, volume_cache_clear), {},
                web::CrossSite::refuse_all);
    group.post("/prepare", "volume_prepare", with(app, volumes, volume_prepare));
    group.get("/prepare/status/<job_id>", "volume_prepare_status", with(app, volumes, volume_prepare_status));
    group.get("/slice", "volume_slice", with(app, volumes, volume_slice));
    group.post("/panorama", "volume_panorama", with(app, volumes, volume_panorama));
    group.post("/reformat", "volume_reformat", with(app, volumes, volume_reformat));
    group.get("/debug", "volume_debug", with(app, volumes, volume_debug));
    return group;
}

} // namespace tavrinox
