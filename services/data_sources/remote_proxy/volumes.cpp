// Volumes, which the peer loads and renders: slices, panoramas, reformats and its volume cache.
#include "core/const.h"
#include "platform/errors.h"
#include "platform/text/encoding.h"
#include "services/data_sources/remote_proxy/requests.h"
#include "services/data_sources/remote_proxy/source.h"
#include "services/data_sources/source/peer_answers.h"

namespace tavrinox::remote_proxy {

namespace {

using Query = net::QueryParameters;

} // namespace

// The three display settings are optional. One that the request lacks is left out of the query
// altogether, so the peer never sees an empty value in its place.
ImageResult RemoteProxySource::get_volume_slice_stream(const std::string& path, const VolumeSliceRequest& request)
{
    Query query = {
        {"path", path}, {"axis", request.axis}, {"index", std::to_string(request.index)}, {"format", request.format}};
    if (request.window_center)
        query.emplace_back("windowCenter", *request.window_center);
    if (request.window_width)
        query.emplace_back("windowWidth", *request.window_width);
    if (request.black_level)
        query.emplace_back("blackLevel", *request.black_level);
    const auto current = state();
    // The requested format also ends the file name: "webp" gives "remote_volume_slice.webp".
    return image_answer(get_file(*current, "/api/volume/slice", query, DATA_SOURCE_FILE_MAX_BYTES), path, "image/png",
                        "remote_volume_slice." + request.format);
}

ImageResult RemoteProxySource::post_volume_image(const std::string& endpoint, const std::string& path,
                                                 const Json& payload, const std::string& format)
{
    // The payload is copied first and `path` and `format` are set afterwards, so entries of the
    // same names in the payload cannot replace the arguments.
    Json body = object_or_empty(payload);
    body["path"] = path;
    body["format"] = format;
    // The temporary snapshot lives until this whole expression has been evaluated, so the
    // reference handed down stays valid while the peer renders.
    return image_answer(post_json_file(*state(), "/api/volume/" + endpoint, body, DATA_SOURCE_FILE_MAX_BYTES), path,
                        "image/png", "remote_volume_" + endpoint + "." + format);
}

ImageResult RemoteProxySource::get_volume_panorama_stream(const std::string& path, const Json& payload,
                                                          const std::string& format)
{
    return post_volume_image("panorama", path, payload, format);
}

ImageResult RemoteProxySource::get_volume_reformat_stream(const std::string& path, const Json& payload,
                                                          const std::string& format)
{
    return post_volume_image("reformat", path, payload, format);
}

Json RemoteProxySource::prepare_volume(const std::string& path)
{
    const auto current = state();
    const net::HttpResponse response = post_json(*current, "/api/volume/prepare", {{"path", path}});
    response.raise_for_status();
    Json job = parse_object(response.body, "/api/volume/prepare", current->secrets);
    // The job has to name this instance, so our key replaces whatever source the peer wrote into
    // its answer.
    job["source"] = key();
    return job;
}

Json RemoteProxySource::get_volume_prepare_status(const std::string& job_id)
{
    // The id comes from the browser, and "." or ".." would name another endpoint of the peer.
    if (job_id.empty() || job_id == "." || job_id == "..")
        throw NotFoundError(job_id);
    // Encoding keeps a "/" or "?" of the id within this one path segment. It leaves dots as they
    // are, which is why the two dot names need the check above.
    return get_json(*state(), "/api/volume/prepare/status/" + text::percent_encode(job_id), {});
}

Json RemoteProxySource::get_volume_cache_status()
{
    return get_json(*state(), "/api/volume/cache/status", {});
}

Json RemoteProxySource::clear_volume_cache(const std::string& image_ref)
{
    const std::string path = parse_image_ref(image_ref);
    // With an empty reference the "?" goes too, and the request names no volume at all. Otherwise
    // the path is form-encoded, so that "&" or "=" in it cannot start another parameter.
    const std::string query = path.empty() ? "" : "?" + net::form_encode({{"path", path}});
    const auto current = state();
    // The parameter travels in the URL and the request has no body, so post_json() does not fit
    // here.
    const net::HttpResponse response = send_to_peer(
        client(*current),
        {.method = net::HttpMethod::post, .url = current->settings.base_url + "/api/volume/cache/clear" + query},
        current->secrets);
    response.raise_for_status();
    return parse_answer(response.body, current->secrets);
}

} // namespace tavrinox::remote_proxy
