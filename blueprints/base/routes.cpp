/*
 * Answers the application's general requests with free functions that base_bp binds to their paths
 * and guards. The handlers keep no state of their own and work on the shared Application: its
 * static folder, current configuration and data sources. Only the saving of the practice
 * information writes to the configuration: the body is first reduced to the known text fields,
 * then the logo is checked, and only then is the section written.
 */
#include "blueprints/base/routes.h"

#include "core/images/upload_limits.h"
#include "platform/imaging/codecs.h"
#include "platform/logging/logging.h"
#include "platform/os/files.h"
#include "platform/text/encoding.h"
#include "platform/text/strings.h"
#include "platform/web/send_file.h"
#include "services/patient_session/patient_session.h"

namespace tavrinox {
namespace {

// The script treats its own address specially: opened directly at /offline.html, a reload would
// only show this page again, so it goes to the start page instead. That path must match the route
// in base_bp. The probe runs every five seconds with no-store, so that a cached answer does not
// pass for a connection.
constexpr std::string_view offline_page = R"({% extends 'base.html' %}
{% block extra_css %}
<style>
  .offline-box { text-align: center; padding: 40px; }
  .reload-btn { margin-top: 20px; padding: 10px 20px; font-size: 16px; border-radius: 8px; border: none;
                color: #fff; background: #007bff; cursor: pointer; }
  .hint { margin-top: 10px; opacity: 0.6; }
</style>
{% endblock %}
{% block content %}
<div class="start-wrapper">
  <div class="dashboard-grid offline-box">
    <h1>Offline</h1>
    <p>Keine Verbindung verfügbar.</p>
    <button type="button" id="offline-retry" class="reload-btn">Neu laden</button>
    <p class="hint">Automatischer Verbindungsversuch läuft…</p>
  </div>
</div>
<script>
  // The service worker shows this page in place of the one asked for, whose address stays in the address bar.
  const wanted = location.pathname === '/offline.html' ? '/' : location.href;
  document.getElementById('offline-retry').addEventListener('click', () => window.location.replace(wanted));
  setInterval(async () => {
    try {
      const answer = await fetch('/', { method: 'HEAD', cache: 'no-store' });
      if (answer.ok) window.location.replace(wanted);
    } catch (error) {
      // Still offline; the next attempt follows.
    }
  }, 5000);
</script>
{% endblock %}
)";

web::Response serve_sw(Application& app, web::Request& request)
{
    web::Response response = web::send_from_directory(request, app.static_folder, "sw.js");
    // Browsers refuse to register a service worker that does not come with a JavaScript type.
    response.headers.set("Content-Type", "application/javascript");
    // Without this a browser or proxy could keep serving an old worker after an update.
    response.headers.set("Cache-Control", "no-cache, no-store, must-revalidate");
    return response;
}

web::Response get_findings(Application& app, web::Request& request)
{
    const std::string path = request.arg("path").value_or("");
    // The body is an array here too, so a caller can read both answers alike.
    if (path.empty())
        return web::json_response(Json::array(), 400);
    Json findings = Json::array();
    for (Json& finding : app.data_sources.get_findings_for_image_path(path))
        findings.push_back(std::move(finding));
    return web::json_response(findings);
}

// The authority that the server's certificate comes from, as the SSL settings name it.
web::Response download_ca(Application& app, web::Request& request)
{
    // Read from the current configuration on each request, so a changed setting applies to the
    // next download.
    const os::Path ca_file = app.config.current()->ssl().cacertfile;
    if (!os::is_file(ca_file))
        throw web::HttpError(404);
    return web::send_file(request, os::Blob::open(ca_file),
                          {.mime_type = "application/x-x509-ca-cert",
                           .download_name = "ca.crt",
                           .disposition = web::Disposition::attachment});
}

web::Response status_check(Application&, web::Request&)
{
    return web::json_response({{"status", "online"}, {"message", "Orvanis 4 Web ready!"}});
}

web::Response offline(Application& app, web::Request& request)
{
    return web::html_response(render_template_text(app, request, "offline.html", offline_page));
}

web::Response data_source_icon(Application& app, web::Request& request)
{
    const SourcePtr source = app.data_sources.sources().find(request.param("source_key"));
    if (!source)
        throw web::HttpError(404);
    std::string icon;
    try {
        icon = source->get_settings_schema().image_icon;
    } catch (const std::exception&) { // NOLINT(bugprone-empty-catch): one that cannot describe itself has no icon
    }
    // An unknown source, one whose schema call throws and one without an icon all end in 404; only
    // an icon that is present but undecodable is raised as an error.
    if (icon.empty())
        throw web::HttpError(404);
    const auto bytes = text::from_base64(icon);
    if (!bytes)
        throw RuntimeError("Das Symbol der Datenquelle ist kein gültiges Base64");
    web::Response response;
    response.headers.set("Content-Type", "image/x-icon");
    response.body = os::Blob(*bytes);
    return response;
}

web::Response about_licenses(Application& app, web::Request& request)
{
    return render_page(app, request, "about_licenses.html");
}

web::Response get_info_settings(Application& app, web::Request&)
{
    return web::json_response({{"success", true}, {"info", app.config.current()->info()}});
}

// Builds the record from info_fields and not from the body, so unknown keys are dropped and each
// known key is present as a trimmed string. A falsy value takes the field's fallback whatever its
// type; a truthy one that is not a string throws.
Json practice_information_from(const Json& body)
{
    if (!body.is_object())
        throw ValueError("Die Praxisdaten müssen ein JSON-Objekt sein");
    Json info = Json::object();
    for (const auto& [key, fallback] : info_fields) {
        const Json& value = text::field(body, key);
        if (text::truthy(value) && !value.is_string())
            throw ValueError(fmt::format("'{}' muss ein Text sein", key));
        info[key] = text::trim(text::truthy(value) ? value.get<std::string>() : std::string(fallback));
    }
    return info;
}

// The logo goes into every page, the login page too, so only a small image that decodes is kept.
constexpr std::size_t max_logo_size = std::size_t{512} << 10;
// Limits the decoded size, which the file size does not: 2048 × 2048 pixels at four bytes each
// take 16 MiB, however small the file.
constexpr std::size_t max_logo_side = 2048;

// Why the logo, a data URL, is not to be stored; nothing when it may be or is empty.
std::optional<std::string> logo_refusal(std::string_view logo)
{
    if (logo.empty())
        return std::nullopt;
    // The prefix must match exactly, and its format is compared with the content further down.
    constexpr std::pair<std::string_view, imaging::Format> kinds[] = {
        {"data:image/png;base64,", imaging::Format::png},
        {"data:image/jpeg;base64,", imaging::Format::jpeg},
        {"data:image/webp;base64,", imaging::Format::webp},
    };
    const auto kind = std::ranges::find_if(kinds, [&](const auto& entry) { return logo.starts_with(entry.first); });
    if (kind == std::end(kinds))
        return "Das Logo muss ein Bild im Format PNG, JPEG oder WebP sein.";
    // Estimates the size from the text length, before anything is decoded. Padding makes the
    // estimate up to two bytes too high, which the added 3 absorbs: exactly 524288 bytes encode to
    // 699052 characters, estimated at 524289, and pass.
    if ((logo.size() - kind->first.size()) / 4 * 3 > max_logo_size + 3)
        return "Das Logo darf höchstens 512 KiB groß sein.";
    const std::optional<std::string> bytes = text::from_base64(logo.substr(kind->first.size()));
    // The leading bytes decide the real format, so a JPEG labelled as PNG is refused.
    if (!bytes || imaging::detect_format(bytes->substr(0, 12)) != kind->second)
        return "Das Logo ist kein lesbares Bild.";
    // The exact check is still needed: 524289 bytes also encode to 699052 characters and get past
    // the estimate.
    if (bytes->size() > max_logo_size)
        return "Das Logo darf höchstens 512 KiB groß sein.";
    const os::Blob file(*bytes);
    try {
        if (auto refusal = upload_size_refusal(file))
            return refusal;
        // Every page carries it, decoded in every browser.
        const imaging::ImageInfo info = imaging::probe_header(file);
        // The header gives the dimensions, so an oversized picture is turned away before its
        // pixels are decoded. A side of exactly 2048 is allowed.
        if (info.width > max_logo_side || info.height > max_logo_side)
            return fmt::format("Das Logo darf höchstens {} × {} Pixel groß sein.", max_logo_side, max_logo_side);
        // The result is dropped; the call only proves that the whole image decodes, since a
        // damaged file can still have a good header.
        imaging::decode(file);
    } catch (const imaging::ImageError&) {
        return "Das Logo ist kein lesbares Bild.";
    }
    return std::nullopt;
}

web::Response save_info_settings(Application& app, web::Request& request)
{
    try {
        const Json info = practice_information_from(web::json_body(request));
        // The lookup relies on LOGO_BASE64 being one of info_fields. A refused logo answers 400,
        // while an exception caught below answers 500 with its text.
        if (auto refusal = logo_refusal(info["LOGO_BASE64"].get<std::string>()))
            return web::json_response({{"success", false}, {"message", std::move(*refusal)}}, 400);

        // Begun only after the input has passed, so a refused body starts no save.
        auto save = app.config.begin_save();
        require_readable_config_file(app);
        save.write_section("INFO", info);
        return web::json_response({{"success", true}, {"message", "Praxisdaten gespeichert."}, {"info", info}});
    } catch (const std::exception& error) {
        logging::error("Praxisdaten konnten nicht gespeichert werden: {}", error.what());
        return web::json_response({{"success", false}, {"message", error.what()}}, 500);
    }
}

} // namespace

web::RouteGroup base_bp(Application& app)
{
    web::RouteGroup group{"base"};
    // Served from the root, since a worker by default controls only pages at or below its own
    // path.
    group.get("/sw.js", "serve_sw", with(app, serve_sw));
    group.get("/api/get_findings", "get_findings", with(app, get_findings),
              {login_required(app), patient_selected_required(app.data_sources)});
    group.get("/ca.crt", "download_ca", with(app, download_ca));
    // The only route here that asks for an API key, and the only one that explicitly allows
    // cross-site requests.
    group.get("/status", "status_check", with(app, status_check), {require_api_key(app)}, web::CrossSite::allow);
    group.get("/offline.html", "offline", with(app, offline));
    group.get("/data-sources/icon/<source_key>", "data_source_icon", with(app, data_source_icon));
    group.get("/about/licenses", "about_licenses", with(app, about_licenses));
    group.get("/api/info-settings", "get_info_settings", with(app, get_info_settings), {login_required(app)});
    group.post("/api/info-settings", "save_info_settings", with(app, save_info_settings), {login_required(app)});
    return group;
}

} // namespace tavrinox
