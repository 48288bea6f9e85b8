/*
 * Speaks to a Romexis server through its JSON interface, where each request goes to the same
 * address and the query parameter names the operation. configure() turns the settings into a
 * connection and publishes it; a request made before that fails in usable(). Each operation takes
 * one connection and hands it down, so that address, client and the secrets to mask belong
 * together even if a reconnect replaces it meanwhile. JSON requests go through send() and image
 * downloads through get_file(). Reading a patient's details also records the identities of the
 * images, without which their thumbnails are not cacheable.
 */
#include "services/data_sources/romexis/json/source.h"

#include <utility>

#include <fmt/format.h>

#include "core/const.h"
#include "platform/errors.h"
#include "platform/logging/logging.h"
#include "platform/text/code_pages.h"
#include "platform/text/encoding.h"
#include "platform/text/strings.h"
#include "services/data_sources/romexis/icon.h"
#include "services/data_sources/romexis/records.h"
#include "services/data_sources/source/peer_answers.h"

namespace tavrinox::romexis {
namespace {

constexpr std::string_view healthy_reply = "Server is up and running";
constexpr std::string_view unexpected_reply = "Unerwartete Test-Antwort";

// The setting's text; the empty text when it is missing, null, empty, zero or false.
std::string present_text(const Json& config, std::string_view key)
{
    const Json& value = setting(config, key);
    return is_empty(value) ? std::string{} : text::to_text(value);
}

// ISO 8859-1 holds just the code points up to U+00FF: "ü" (U+00FC) passes, "€" (U+20AC) does not.
// An empty text passes.
bool is_latin1(std::string_view text)
{
    const std::u32string code_points = text::to_code_points(text);
    return std::all_of(code_points.begin(), code_points.end(), [](char32_t c) { return c <= 0xFF; });
}

std::string content_type_of(const net::HttpResponse& response)
{
    return response.header("Content-Type").value_or("");
}

// What the server names the file it sends, by its content type and the kind of image asked for.
std::string file_name_for(std::string_view kind, const std::string& id, const std::string& content_type)
{
    // The content type decides before the kind does, because it describes the bytes that really
    // came. The kind supplies the prefix, the suffix and the name to fall back on.
    const std::string name_id = file_name_part(id);
    std::string prefix = "romexis_" + name_id;
    std::string suffix;
    if (kind == "thumbnail")
        suffix = "_thumb";
    else if (kind == "patientphoto")
        prefix = "romexis_patient_" + name_id;
    if (content_type.find("application/zip") != std::string::npos)
        return "romexis_" + name_id + "_stack.zip";
    if (content_type.find("application/vnd.ms-pkistl") != std::string::npos)
        return "romexis_" + name_id + ".stl";
    if (content_type.find("image/obj") != std::string::npos)
        return "romexis_" + name_id + ".objbin";
    if (const auto slash = content_type.find("image/"); slash != std::string::npos) {
        // The extension follows the content type, so that a JPEG is never offered as a PNG.
        std::string subtype = content_type.substr(slash + 6);
        // Parameters behind ";" are cut off first: "image/JPEG; x=1" gives "jpeg" and so the
        // extension "jpg". Without a ";" the whole rest is kept.
        subtype = text::ascii_lower(text::trim(subtype.substr(0, subtype.find(';'))));
        const std::string extension = subtype == "jpeg" ? "jpg" : file_name_part(subtype);
        if (!extension.empty())
            return prefix + suffix + "." + extension;
    }
    // Reached when the content type gave no usable extension, for example
    // "application/octet-stream".
    if (kind == "imagestack")
        return prefix + "_stack.zip";
    return prefix + suffix + ".png";
}

// Bytes that are no UTF-8, shown as b'...' with escapes, which is never valid JSON.
std::string printable_bytes(std::string_view bytes)
{
    std::string shown = "b'";
    for (const char c : bytes) {
        // The unsigned value makes the range test and the two hex digits independent of whether
        // `char` is signed: byte 0xE4 is shown as \xe4.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '\'')
            shown += std::string{'\\', c};
        else if (c == '\n')
            shown += "\\n";
        else if (c == '\r')
            shown += "\\r";
        else if (c == '\t')
            shown += "\\t";
        else if (byte < 0x20 || byte >= 0x7F)
            shown += fmt::format("\\x{:02x}", byte);
        else
            shown += c;
    }
    // The result is pure ASCII and therefore valid UTF-8, so it can be placed in a JSON answer
    // whatever the server sent.
    return shown + "'";
}

// An explicit option wins, then the file name decides without regard to case: "scan.PNG" is "png".
// Other names count as "jpg"; the content is not examined. The result also selects the default
// image type of an upload.
std::string upload_format(const Json& options, const std::string& filename)
{
    const Json& format = text::field(options, "format");
    if (!is_empty(format))
        return text::to_text(format);
    const std::string lower = text::lower(filename);
    if (lower.ends_with(".png"))
        return "png";
    if (lower.ends_with(".dcm"))
        return "dcm";
    return "jpg";
}

// The option when the key is there, whatever its value, else `fallback`; as a whole number.
std::int64_t option_integer(const Json& options, std::string_view key, std::int64_t fallback)
{
    return options.contains(std::string{key}) ? text::to_integer(options[std::string{key}]) : fallback;
}

long long attribute_integer(const Json& attributes, int type, long long fallback)
{
    // The attributes are keyed by their number as text, so type 141 is read from "141", then
    // "intValue". A missing entry, one that is no object or a value that is no number gives the
    // fallback instead of failing the whole metadata.
    const Json& attribute = text::field(attributes, std::to_string(type));
    if (is_empty(attribute) || !attribute.is_object())
        return fallback;
    const auto number = text::try_integer(text::field_or(attribute, "intValue", fallback));
    return number ? static_cast<long long>(*number) : fallback;
}

} // namespace

// No connection is made here; that is left to configure().
RomexisSource::RomexisSource(Json config, std::string key)
    : RomexisArchiveSource("romexis", "Romexis", std::move(config), std::move(key))
{
}

namespace {

// The address of the JSON interface: BASE_URL, else made of SCHEME, HOST, PORT and PATH.
std::string interface_url(const Json& config)
{
    std::string host = text::trim(present_text(config, "HOST"));
    if (host.empty())
        host = "localhost";
    const int port = setting_nonzero_int(config, "PORT", 8093);
    std::string scheme = text::lower(text::trim(present_text(config, "SCHEME")));
    if (scheme.empty())
        scheme = "http";
    std::string path = present_text(config, "PATH");
    if (path.empty())
        path = "/json";
    std::string base_url = present_text(config, "BASE_URL");
    // PATH is joined directly to the port, so it has to bring its own leading "/". A BASE_URL
    // replaces the composed address as a whole.
    if (base_url.empty())
        base_url = fmt::format("{}://{}:{}{}", scheme, host, port, path);
    return base_url;
}

} // namespace

RomexisSource::Connection RomexisSource::connect(const Json& config)
{
    const std::string base_url = interface_url(config);

    // UID and PWD are second names for USERNAME and PASSWORD, read only when the first is empty.
    // validate_settings() accepts the same pairs, so both places have to change together. Neither
    // value is trimmed, as a space may belong to a password.
    std::string username = present_text(config, "USERNAME");
    if (username.empty())
        username = present_text(config, "UID");
    std::string password = present_text(config, "PASSWORD");
    if (password.empty())
        password = present_text(config, "PWD");
    const int timeout = setting_nonzero_int(config, "TIMEOUT", 15);
    const bool verify_tls = setting_flag(config, "VERIFY_TLS", true);

    // A negative TIMEOUT is raised to one second for the client, while the connection records the
    // number as configured.
    net::HttpClientOptions options{
        .timeout = std::chrono::seconds{std::max(timeout, 1)},
        .verification = verify_tls ? net::TlsVerification::system : net::TlsVerification::off,
        .trusted_origin = base_url,
        .max_body_size = DATA_SOURCE_ANSWER_MAX_BYTES,
    };
    std::string refusal;
    std::vector<std::string> secrets = secret_values(config);
    if (!username.empty() || !password.empty()) {
        // The server reads the login as ISO 8859-1, in which a German password with umlauts is sent right.
        if (is_latin1(username) && is_latin1(password)) {
            // The login is converted to the single-byte form here, and the secrets below are taken
            // from the converted values because those are the bytes on the wire.
            options.basic_auth = net::BasicAuth{text::to_latin1(username), text::to_latin1(password)};
            secrets.push_back(options.basic_auth->password);
            // Basic authentication sends user and password as one Base64 text, "a" and "b" as
            // "YTpi", in which the plain password would not be recognised. That form is therefore
            // masked as well. Both must be collected before `options` is moved into the client.
            secrets.push_back(text::to_base64(options.basic_auth->username + ':' + options.basic_auth->password));
        } else {
            // The reason is stored rather than thrown, so the connection can still be published
            // and the status can show its address. usable() throws it at the first request, and no
            // login is set until then.
            refusal = "Benutzername oder Passwort enthält Zeichen außerhalb von ISO 8859-1";
        }
    }
    return {base_url, timeout,           verify_tls, std::make_shared<net::HttpClient>(std::move(options)),
            refusal,  std::move(secrets)};
}

// Stands before each request. A missing connection and an unsendable login end in different
// exceptions, and the reference returned is valid only while the caller holds the connection.
const RomexisSource::Connection& RomexisSource::usable(const Connection* current)
{
    if (!current)
        throw net::HttpError("Romexis ist nicht konfiguriert");
    if (!current->refusal.empty())
        throw ValueError(current->refusal);
    return *current;
}

net::HttpResponse RomexisSource::send(const Connection* current, net::HttpRequest request)
{
    // usable() throws on null, so `current` may be dereferenced from here on. The caller's request
    // carries no address of its own; any it had is overwritten.
    request.url = usable(current).base_url;
    net::HttpResponse response = send_to_peer(*current->client, request, current->secrets);
    // An error status becomes an exception, so callers read the body of a successful answer only.
    response.raise_for_status();
    return response;
}

net::SpooledResponse RomexisSource::get_file(const Connection* current, const net::QueryParameters& query,
                                             const std::string& path, std::uint64_t max_size)
{
    const Connection& peer = usable(current);
    net::SpooledResponse answer =
        download_from_peer(*peer.client, {.url = peer.base_url, .query = query}, max_size, peer.secrets);
    // Tested before the general status check, so that a missing image is reported as not found
    // under its path and not as a failed request.
    if (answer.response.status == 404)
        throw NotFoundError(path);
    answer.response.raise_for_status();
    return answer;
}

Json RomexisSource::get_json(const Connection* current, const net::QueryParameters& query)
{
    const net::HttpResponse response = send(current, {.query = query});
    // send() has already refused a null `current`, so reading its secrets is sound here.
    return parse_peer_json(response.body, current->secrets);
}

Json RomexisSource::get_patient_list(const Connection* current, const net::QueryParameters& query, std::size_t max_rows)
{
    const net::HttpResponse response = send(current, {.query = query});
    text::PartialJson parsed = parse_peer_list(response.body, "", max_rows, current->secrets);
    // exchange() returns the old value, so of several simultaneous searches just one logs the
    // warning. If 100 rows were asked for and 30 dropped, it names 130 sent. An answer without
    // surplus leaves the flag alone.
    if (parsed.dropped > 0 && !warned_of_surplus_rows_.exchange(true)) {
        logging::warning("Romexis '{}' sandte {} Patienten, erfragt waren {}; nur die erfragten werden gelesen.", key(),
                         max_rows + parsed.dropped, max_rows);
    }
    // A member of a local object is not moved implicitly on return; without std::move the whole
    // list would be copied.
    return std::move(parsed.value);
}

bool RomexisSource::answers_test(const Connection* current)
{
    // The greeting may stand anywhere in the body. False means that the server answered with
    // something else; an unreachable server or an error status throws instead.
    return text::contains(send(current, {.query = {{"test", ""}}}).body, healthy_reply);
}

void RomexisSource::configure()
{
    // One copy of the settings serves both the warning and the connection, so they speak of the
    // same address.
    const Json config = this->config();
    warn_if_unencrypted(interface_url(config));
    // connect() finishes before anything is published: if it throws, the previous connection stays
    // in use. Calls already running keep the one they hold.
    connection_.publish(connect(config));
}

void RomexisSource::initialize()
{
    // Only probes the server, so configure() has to come first; otherwise the source is marked
    // unavailable as not configured.
    healthcheck();
}

bool RomexisSource::healthcheck()
{
    try {
        // The temporary shared pointer lives until the condition has been evaluated, which keeps
        // the raw pointer valid during the request.
        if (answers_test(connection().get())) {
            mark_available();
            return true;
        }
        mark_unavailable(std::string{unexpected_reply});
    } catch (const std::exception& error) {
        // Exceptions end here as a recorded state and `false`, so callers need no handling of
        // their own.
        mark_unavailable(error.what());
        logging::warning("Healthcheck Romexis fehlgeschlagen: {}", error.what());
    }
    return false;
}

void RomexisSource::reconnect()
{
    // The new connection has to be published first, or the check would judge the old one.
    configure();
    healthcheck();
}

void RomexisSource::shutdown()
{
    // The client is closed, but the connection stays published, so get_status() can still name the
    // address.
    if (const auto current = connection())
        current->client->close();
    // Passing the last error on again keeps the reason visible instead of blanking it at shutdown.
    mark_unavailable(last_error());
}

Json RomexisSource::get_status() const
{
    Json status = BaseDataSource::get_status();
    status["error"] = last_error_json();
    const auto current = connection();
    // Null as long as configure() has not published a connection.
    status["base_url"] = current ? Json(current->base_url) : Json();
    return status;
}

std::vector<Json> RomexisSource::list_patients(const std::string& query, int limit)
{
    const auto current = connection();
    // The bound goes down to the parser, which drops surplus rows while reading; the limit is
    // applied once more to the finished rows.
    const std::size_t wanted = first_rows_bound(limit);
    // An empty query asks for the general list, any other for a search; these are two separate
    // operations of the server.
    const Json reply = query.empty() ? get_patient_list(current.get(), {{"patientlist", "0"}}, wanted)
                                     : get_patient_list(current.get(), {{"patientlistsearch", query}}, wanted);
    std::vector<Json> rows;
    for (const Json& person : object_list(reply, "Patientenliste"))
        rows.push_back(person_to_row(Access::json_interface, key(), person));
    return first_rows(std::move(rows), limit);
}

std::optional<Json> RomexisSource::get_patient_details(const std::string& patient_id)
{
    const std::string local_id = parse_global_id(patient_id);
    // Both requests below use this one connection, so the person and the images come from the same
    // server even if a reconnect happens in between.
    const auto current = connection();
    const Json data = get_json(current.get(), {{"patientid", local_id}});
    const Json& person = text::field(data, "person");
    // An answer without a person or without a personId means that there is no such patient, which
    // is an empty result and not an error.
    if (is_empty(person) || !person.is_object() || is_empty(text::field(person, "personId")))
        return std::nullopt;
    std::vector<Json> recordings;
    for (const Json& image : object_list(get_json(current.get(), {{"patientimages", local_id}}), "Bildliste"))
        recordings.push_back(image_to_recording(Access::json_interface, key(), image));
    // Has to run before the recordings are moved into the result. From here on
    // get_thumbnail_cache_key() can answer for these images.
    remember_recordings(local_id, recordings);
    return person_to_details(Access::json_interface, key(), person, text::field_or(data, "addresses", Json::array()),
                             text::field_or(data, "personAttributes", Json::object()), std::move(recordings));
}

bool RomexisSource::can_handle_path(const std::string& path) const
{
    const std::string local = parse_image_ref(path);
    // The colon is part of the comparison, so "thumbnail:5" is accepted but "thumbnails:5" is not.
    // Our prefix has been taken off beforehand.
    for (const std::string_view kind : {"thumbnail:", "fullimage:", "patientphoto:", "imagestack:"}) {
        if (local.starts_with(kind))
            return true;
    }
    return false;
}

ImageResult RomexisSource::get_thumbnail_stream(const std::string& path)
{
    const std::string local = parse_image_ref(path);
    // Either kind of reference will do, since only the id counts: "fullimage:7" yields the
    // thumbnail of image 7.
    const std::string id = split_virtual_path(local, {"thumbnail", "fullimage"}).second;
    const auto current = connection();
    net::SpooledResponse answer = get_file(current.get(), {{"thumbnail", id}, {"width", "150"}, {"height", "150"}},
                                           local, DATA_SOURCE_THUMBNAIL_MAX_BYTES);
    // If the thumbnail comes back empty, the full image takes its place, though still within the
    // size limit for thumbnails. If that is empty too, the image counts as not found.
    if (answer.content.size() == 0)
        answer = get_file(current.get(), {{"fullimage", id}}, local, DATA_SOURCE_THUMBNAIL_MAX_BYTES);
    if (answer.content.size() == 0)
        throw NotFoundError(local);
    std::string content_type = content_type_of(answer.response);
    const std::string folded = text::lower(content_type);
    // A missing or merely generic type would not tell the browser that this is a picture. The
    // lower-case copy serves the comparison only; a specific type is passed on as the server wrote
    // it.
    if (content_type.empty() || folded == "application/octet-stream" || folded == "binary/octet-stream")
        content_type = "image/png";
    ImageResult result = stream_result(std::move(answer.content), std::move(content_type), "");
    result.cache_key = thumbnail_key(local);
    // The key is empty until the recording has been listed. Such a thumbnail is delivered but not
    // cached, as nothing would tell it from another recording given the same id.
    result.cacheable = !result.cache_key.empty();
    return result;
}

// The requested format is ignored: the image goes out in whatever form the server delivers.
ImageResult RomexisSource::get_image_stream(const std::string& path, const RequestedFormat& /*format*/)
{
    const auto [kind, id] = split_virtual_path(path, {"thumbnail", "fullimage", "patientphoto", "imagestack"});
    net::QueryParameters query{{"fullimage", id}};
    // This road asks for a larger thumbnail, 512 by 512, than the 150 by 150 of
    // get_thumbnail_stream().
    if (kind == "thumbnail")
        query = {{"thumbnail", id}, {"width", "512"}, {"height", "512"}};
    else if (kind == "patientphoto" || kind == "imagestack")
        query = {{kind, id}};
    const auto current = connection();
    net::SpooledResponse answer = get_file(current.get(), query, path, DATA_SOURCE_FILE_MAX_BYTES);
    // An empty answer is no image: passed on, it would be a picture that no viewer can open.
    if (answer.content.size() == 0)
        throw NotFoundError(path);
    std::string content_type = content_type_of(answer.response);
    if (content_type.empty())
        content_type = "application/octet-stream";
    // The name has to be made before the next statement moves `content_type` away.
    std::string filename = file_name_for(kind, id, content_type);
    return stream_result(std::move(answer.content), std::move(content_type), std::move(filename));
}

Json RomexisSource::get_metadata(const std::string& path)
{
    const auto [kind, id] = split_virtual_path(path, {"thumbnail", "fullimage", "patientphoto", "imagestack"});
    // For a patient photo no image information is requested; the answer is made without asking the
    // server.
    if (kind == "patientphoto")
        return {{"source", key()}, {"path", path}};
    const Json reply = get_json(connection().get(), {{"imageinfo", id}});
    // A reply that is no object counts as an empty one and leads to the defaults below: no rows or
    // columns, one frame, 8 bits and a pixel size of 0.
    const Json data = reply.is_object() ? reply : Json::object();
    const Json info = text::field_or(data, "imageInfo", Json::object());
    const Json attributes = text::field_or(data, "imageAttribs", Json::object());
    const Json parameters = text::field_or(data, "imageParams", Json::object());
    // Missing parts were replaced by empty objects above, so this meets only a part that is
    // present with another type.
    if (!info.is_object())
        throw DataError("Romexis: imageInfo ist kein Objekt");
    if (!attributes.is_object())
        throw DataError("Romexis: imageAttribs ist keine Zuordnung");

    const Json& bit_depth = text::field(info, "bitDepth");
    const Json& pixel_size = text::field(info, "pixelSize");
    // Rows, columns and frames come from the numbered attributes: {"141": {"intValue": 1200}}
    // gives 1200 rows. Bit depth and pixel size come from the image information instead.
    const RasterFacts facts{
        .format = text::value_or(text::field(info, "imageFormat"), "romexis"),
        .rows = attribute_integer(attributes, 141, 0),
        .cols = attribute_integer(attributes, 140, 0),
        .frames = attribute_integer(attributes, 142, 1),
        .bit_depth =
            is_empty(bit_depth) ? 8 : static_cast<long long>(reading_data([&] { return text::to_integer(bit_depth); })),
        .pixel_size = is_empty(pixel_size) ? 0.0 : reading_data([&] { return text::to_float(pixel_size); }),
    };
    Json metadata = raster_metadata(key(), id, facts);
    metadata["patientInfo"] = {
        {"date", format_date(text::field(info, "imageDate"))},
        {"time", format_time(text::field(info, "imageTime"))},
        {"modality", "Romexis"},
        {"manufacturer", "Planmeca"},
        {"model", "Romexis"},
    };
    // The server's own blocks are passed along unreduced, beside the values derived from them.
    metadata["romexis"] = {{"imageInfo", info}, {"imageAttribs", attributes}, {"imageParams", parameters}};
    return metadata;
}

Json RomexisSource::store_image_for_patient(const std::string& patient_id, const UploadedImage& image,
                                            const Json& metadata)
{
    const std::string local_id = parse_global_id(patient_id);
    const Json options = metadata.is_object() ? metadata : Json::object();
    // From here on a failure is returned as an answer with status "error" and does not reach the
    // caller as an exception. The patient id is parsed before that, outside this protection.
    try {
        const std::string bytes = image.content.read();
        const std::string format = upload_format(options, image.filename);
        Json description = Json::object();
        description["patientId"] = text::to_integer(Json(local_id));
        // Without options "scan.dcm" is sent as format "dcm" with type 4, sub-type 142 and bit
        // depth 24; "scan.jpg" differs in its format and in type 1.
        description["imageType"] = option_integer(options, "imageType", format == "dcm" ? 4 : 1);
        description["imageSubType"] = option_integer(options, "imageSubType", 142);
        description["format"] = format;
        description["bitDepth"] = option_integer(options, "bitDepth", 24);
        // Both spellings are accepted; "operatorId" wins if both are there, and 1 is used if
        // neither is.
        description["operatorId"] = options.contains("operatorId") ? option_integer(options, "operatorId", 1)
                                                                   : option_integer(options, "operator_id", 1);

        const auto current = connection();
        // The description travels as JSON in the query, the image as Base64 in the body, which
        // makes it about a third larger: 3 MB become 4 MB.
        const net::HttpResponse response = send(current.get(),
                                                {.method = net::HttpMethod::post,
                                                 .query = {{"addimage", text::dump_json(description)}},
                                                 .body = text::to_base64(bytes),
                                                 .content_type = "text/plain; charset=utf-8"});

        // The archive server's answer goes on to the browser, so it must not carry the server's password back.
        const std::vector<std::string>& secrets = current->secrets;
        const std::string reply_text =
            mask_secrets(text::is_valid_utf8(response.body) ? response.body : printable_bytes(response.body), secrets);
        // The masked text is what gets parsed. Parsing also resolves escapes, behind which a
        // password with a quotation mark would escape the text mask, so the parsed values are
        // masked once more before use.
        auto reply = text::try_parse_json(reply_text);
        if (!reply)
            return {{"status", "error"},
                    {"source", key()},
                    {"error", "invalid_response"},
                    {"message", "Romexis hat keine gültige JSON-Antwort geliefert."},
                    {"response", reply_text}};
        if (!reply->is_object())
            throw RuntimeError("Romexis: Antwort auf addimage ist kein Objekt: " + reply_text);
        *reply = mask_secrets_in(std::move(*reply), secrets);
        const Json& code = text::field(*reply, "returnCode");
        // Only a number equal to 0 is success. A missing code or the text "0" counts as a failed
        // import, even though the HTTP status was good.
        if (!(code.is_number() && code == 0))
            return {{"status", "error"},
                    {"source", key()},
                    {"error", "romexis_error"},
                    {"message", "Romexis Import fehlgeschlagen. returnCode=" + text::to_text(code)},
                    {"returnCode", code},
                    {"response", reply_text},
                    {"romexis", *reply}};
        const Json& image_id = text::field(*reply, "imageId");
        // The instance UID is composed from the image id, 57 giving "romexis-image-57". The size
        // is that of the uploaded file, not of its Base64 form.
        return {{"status", "saved"},
                {"source", key()},
                {"imageId", image_id},
                {"dicom_info",
                 {{"instance_uid", "romexis-image-" + text::to_text(image_id)},
                  {"size", fmt::format("{} bytes", bytes.size())},
                  {"patient_name", text::text_or(text::field(options, "patient_name"))}}},
                {"response", reply_text},
                {"romexis", *reply}};
    } catch (const std::exception& error) {
        mark_unavailable(error.what());
        return {{"status", "error"}, {"source", key()}, {"error", "upload_exception"}, {"message", error.what()}};
    }
}

// The defaults shown here repeat those in interface_url() and connect(), such as port 8093 and 15
// seconds. Change them together, or the form shows values that an absent setting does not get.
// BASE_URL, UID and PWD are also read but have no field here.
SettingsSchema RomexisSource::get_settings_schema() const
{
    return {
        .title = "Romexis",
        .icon = "fa-solid fa-tooth",
        .image_icon = std::string{ICON},
        .fields = {
            settings_fields::enabled(),
            settings_fields::match_by_patient_id(),
            settings_fields::write_enabled(),
            settings_fields::write_priority(),
            settings_fields::label("Romexis"),
            {.key = "HOST", .label = "Host", .default_value = "localhost", .required = true},
            {.key = "PORT", .label = "Port", .type = FieldType::number, .default_value = 8093, .required = true},
            {.key = "SCHEME",
             .label = "Schema",
             .type = FieldType::select,
             .options = {{"http", "HTTP"}, {"https", "HTTPS"}},
             .default_value = "http"},
            {.key = "PATH", .label = "API-Pfad", .default_value = "/json", .required = true},
            {.key = "USERNAME", .label = "Benutzer", .required = true},
            {.key = "PASSWORD", .label = "Passwort", .type = FieldType::password, .required = true},
            {.key = "TIMEOUT", .label = "Timeout Sekunden", .type = FieldType::number, .default_value = 15},
            {.key = "VERIFY_TLS", .label = "TLS-Zertifikat prüfen", .type = FieldType::boolean, .default_value = true},
        }};
}

ValidationResult RomexisSource::validate_settings(const Json& config) const
{
    ValidationResult result;
    // Either name is enough, as in connect(). A missing password is only a warning, because a
    // login with just a user name is still sent.
    if (is_empty(setting(config, "HOST")) && is_empty(setting(config, "BASE_URL")))
        result.errors.emplace_back("Host fehlt.");
    if (is_empty(setting(config, "USERNAME")) && is_empty(setting(config, "UID")))
        result.errors.emplace_back("Benutzer fehlt.");
    if (is_empty(setting(config, "PASSWORD")) && is_empty(setting(config, "PWD")))
        result.warnings.emplace_back("Passwort ist leer.");
    std::optional<std::string> unencrypted;
    // NOLINTBEGIN(bugprone-empty-catch): a PORT that is no number is named by the connection itself.
    try {
        unencrypted = unencrypted_connection_warning(interface_url(config));
    } catch (const ValueError&) {
    }
    // NOLINTEND(bugprone-empty-catch)
    if (unencrypted)
        result.warnings.push_back(std::move(*unencrypted));
    return result;
}

ConnectionTestResult RomexisSource::test_settings(const Json& config)
{
    return run_connection_test(validate_settings(config), [&] {
        // The trial connection is local and never published, so the running source keeps its own.
        const Connection trial = connect(config);
        // Made before the request, so that success and failure alike name the address that was
        // tried.
        const Json details = {{"base_url", trial.base_url}};
        std::string failure;
        try {
            if (answers_test(&trial))
                return ConnectionTestResult{
                    .success = true, .message = "Romexis-Verbindung erfolgreich.", .details = details};
            failure = unexpected_reply;
        } catch (const std::exception& error) {
            failure = error.what();
        }
        // An exception may carry an empty text; the substitutes make sure that a failed test still
        // shows a message and an error.
        return ConnectionTestResult{
            .message = failure.empty() ? "Romexis-Verbindung fehlgeschlagen." : failure,
            .errors = {failure.empty() ? "Unbekannter Fehler" : failure},
            .details = details,
        };
    });
}

} // namespace tavrinox::romexis
