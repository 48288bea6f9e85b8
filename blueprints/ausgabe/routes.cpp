#include "blueprints/ausgabe/routes.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>
#include <variant>

#include "blueprints/ausgabe/export.h"
#include "blueprints/ausgabe/mail_html.h"
#include "core/const.h"
#include "platform/imaging/image.h"
#include "platform/logging/logging.h"
#include "platform/os/files.h"
#include "platform/os/spool.h"
#include "platform/text/strings.h"
#include "platform/threads/slow_handlers.h"
#include "platform/web/send_file.h"
#include "platform/zip/writer.h"
#include "services/data_sources/source/records.h"
#include "services/patient_session/patient_session.h"

namespace tavrinox {
namespace {

using ausgabe::ZipForm;

// The routes that deliver an image. Any other address of the program, a page or a route that changes
// something, is never requested on the user's behalf.
constexpr std::array<std::string_view, 2> image_endpoints{"patient.get_dicom_raw", "patient.get_thumbnail"};

// A text field of the request: empty when it is missing or false-like, trimmed. Throws ValueError for
// a value of another type.
std::string text_field(const Json& body, std::string_view key)
{
    const Json& value = text::field(body, key);
    if (!text::truthy(value))
        return {};
    if (!value.is_string())
        throw ValueError(fmt::format("Das Feld '{}' muss ein Text sein", key));
    return text::trim(value.get<std::string>());
}

struct ExportRequest {
    Json images = Json::array();
    TargetFormat image_format = TargetFormat::dicom;
    bool encrypted = false;
    // Set when `encrypted` held something other than true or false.
    bool encrypted_is_unclear = false;
    ZipForm form = ZipForm::plain;
    std::string password;
};

ExportRequest read_export_request(const Json& body)
{
    ExportRequest request;
    const Json& images = text::field(body, "images");
    if (text::truthy(images)) {
        if (!images.is_array())
            throw ValueError("Das Feld 'images' muss eine Liste sein");
        request.images = images;
    }
    request.image_format = ausgabe::normalize_image_format(text::field(body, "image_format"));
    const Json& encrypted = text::field(body, "encrypted");
    request.encrypted = encrypted.is_boolean() && encrypted.get<bool>();
    // "true" as text or 1 would otherwise give an archive without the protection that the user chose.
    request.encrypted_is_unclear = text::truthy(encrypted) && !encrypted.is_boolean();
    request.form = ausgabe::zip_form(request.encrypted, text::ascii_lower(text_field(body, "encryption_mode")));
    request.password = text_field(body, "password");
    return request;
}

web::Response error_answer(const std::string& text, int status = 400)
{
    return web::json_response({{"error", text}}, status);
}

// Whether the page that sent the body was made for the patient who is selected now. A page of another tab or an
// older one must not export or mail the images of the patient selected since.
bool is_for_selected_patient(const web::Request& request, const Json& body)
{
    const Json& patient_id = text::field(body, "patient_id");
    return patient_id.is_string() && is_selected_patient(request.session(), patient_id.get<std::string>());
}

constexpr std::size_t max_aes_password_bytes = 99;

// Checks what the page sent; an answer when the export must not go ahead.
std::optional<web::Response> refuse_options(const ExportRequest& export_request)
{
    if (export_request.encrypted_is_unclear)
        return error_answer("Der Wert für 'encrypted' muss true oder false sein.");
    if (export_request.encrypted && export_request.password.empty())
        return error_answer("Für verschlüsselte ZIP-Dateien wird ein Passwort benötigt.");
    // 7-Zip, which opens AES archives on Windows, takes no longer password and calls the right one wrong.
    if (export_request.encrypted && export_request.form == ZipForm::aes
        && export_request.password.size() > max_aes_password_bytes)
        return error_answer(fmt::format("Das Passwort ist für eine AES-verschlüsselte ZIP-Datei zu lang: Erlaubt sind "
                                        "höchstens {} Zeichen, Umlaute und ß zählen doppelt.",
                                        max_aes_password_bytes));
    return std::nullopt;
}

// Whether the answer is the picture that stands in for a missing thumbnail, which is no image of the patient.
bool is_placeholder(const Application& app, const web::Response& answer)
{
    const os::Path placeholder = app.static_folder / placeholder_thumbnail;
    std::error_code unreadable;
    const std::uintmax_t size = std::filesystem::file_size(placeholder, unreadable);
    return !unreadable && answer.body.size() == size && answer.body.read() == os::read_file(placeholder);
}

struct PatientsImages {
    // Every image reference of the selected patient's recordings; the export takes no other image.
    std::vector<std::string> references;
    std::size_t recording_count = 0;
};

PatientsImages selected_patients_images(Application& app, const web::Request& request)
{
    const auto patient = read_active_patient(request.session());
    const auto details =
        patient && !patient->id.empty() ? app.data_sources.get_patient_details(patient->id) : std::nullopt;
    if (!details)
        return {};
    return {recording_references(*details), recordings_of(*details).size()};
}

// How long an image whose route is busy is asked for again, each time once some decoding memory has come back. The
// export is one piece of work of its login: an image waits for its turn here instead of being left out.
constexpr std::chrono::seconds busy_image_patience{120};
constexpr std::chrono::seconds busy_image_pause{1};

// What became of an image that an export asked for: its content, or the status that tells why it cannot be had.
struct FetchedImage {
    os::Blob content;
    int status = 200;
};

// Requests an image as the exporting user, without the network. The inner request carries the user's
// session, so a DICOM file wrapped around a raster image names the selected patient. An image of anyone else would
// go out under the selected patient's name, and is refused like one that cannot be read.
FetchedImage fetch_image(const Application& app, const web::Request& request, const std::string& request_path,
                         const std::vector<std::string>& patients_images)
{
    const auto endpoint = request.router().endpoint_of(request.subrequest(request_path));
    const bool is_image = endpoint && std::ranges::find(image_endpoints, *endpoint) != image_endpoints.end();
    int status = 403;
    if (is_image
        && !std::ranges::binary_search(patients_images,
                                       unbound_text(request.subrequest(request_path).arg("path").value_or("")))) {
        status = 409;
    } else if (is_image) {
        const auto deadline = std::chrono::steady_clock::now() + busy_image_patience;
        bool has_waited = false;
        for (;;) {
            web::Request inner = request.subrequest(request_path);
            web::Response answer = request.router().dispatch(inner);
            if (answer.status == 200 && !is_placeholder(app, answer))
                return {std::move(answer.body)};
            // The image was handed out before a save re-pointed its archive.
            if (answer.status == 409)
                throw StaleReferenceError("Bild aus einem früheren Stand der Archive: " + request_path);
            if (answer.status == 503 && std::chrono::steady_clock::now() < deadline) {
                if (!has_waited)
                    logging::info("ZIP/Mail-Export: {} wartet, bis der Server wieder Platz hat", request_path);
                has_waited = true;
                imaging::decoding_budget().await_return(busy_image_pause);
                continue;
            }
            status = answer.status == 200 ? 404 : answer.status;
            break;
        }
    }
    logging::warning("ZIP/Mail-Export: Datei konnte nicht gelesen werden: {} Status={}", request_path, status);
    return {{}, status};
}

// Why an image cannot be had, as the user is told, from the status of its route.
std::string_view unavailable_reason(int status)
{
    switch (status) {
    case 403:
        return "kein Bild";
    case 404:
        return "nicht gefunden";
    case 409:
        return "keine Aufnahme des ausgewählten Patienten";
    case 413:
        return "zu groß für diesen Server";
    case 503:
        return "der Server ist ausgelastet";
    default:
        return "nicht lesbar";
    }
}

// Thrown when the archives were reloaded while an export read them.
struct ArchivesReloaded : std::runtime_error {
    ArchivesReloaded()
        : std::runtime_error("die Datenquellen wurden während des Exports neu geladen")
    {
    }
};

// Which image an entry asks for: one recording, listed more than once, is fetched and packed once, also when it is
// listed once bound to the archives' state and once without.
std::string image_key(const web::Request& request, const std::string& request_path)
{
    const web::Request inner = request.subrequest(request_path);
    const auto endpoint = request.router().endpoint_of(inner);
    const bool is_image = endpoint && std::ranges::find(image_endpoints, *endpoint) != image_endpoints.end();
    return is_image ? *endpoint + '\n' + unbound_text(inner.arg("path").value_or("")) : request_path;
}

// An image of the export that cannot be had, and why.
struct UnavailableImage {
    std::string label;
    int status = 0;
};

// An export under way. Every image is fetched before the first byte is sent, so that an export holds every image
// that was chosen or is refused whole, and every image comes from the archives as they stood when it began: a reload
// can re-point an archive to another person's files under the same references, so an export that a reload overlaps
// is abandoned. Contents that were made in memory wait in a temporary file, so that one at a time is held.
class ExportRun {
public:
    ExportRun(Application& app, const web::Request& request, std::vector<ausgabe::ExportEntry> entries,
              std::vector<std::string> patients_images)
        : app_(app)
        , request_(request)
        , reloads_(app.data_sources.settled_reload_count())
        , entries_(std::move(entries))
        , patients_images_(std::move(patients_images))
    {
    }

    std::size_t entry_count() const { return entries_.size(); }

    // Fetches every entry. The entries that cannot be had; throws ArchivesReloaded, and RuntimeError when the
    // temporary file fails.
    std::vector<UnavailableImage> gather()
    {
        logging::info("ZIP/Mail-Export: {} Bilder werden gelesen", entries_.size());
        std::vector<UnavailableImage> unavailable;
        os::BlobSpool spool;
        for (const ausgabe::ExportEntry& entry : entries_) {
            FetchedImage fetched = fetch_image(app_, request_, entry.request_path, patients_images_);
            if (app_.data_sources.reload_count() != reloads_)
                throw ArchivesReloaded{};
            if (fetched.status != 200)
                unavailable.push_back({entry.label, fetched.status});
            spool.add(std::move(fetched.content));
        }
        contents_ = spool.finish();
        return unavailable;
    }

    // Writes what `gather` fetched, and lets go of each entry once it is written. Throws what the writer throws.
    void write(zip::Writer& writer)
    {
        for (std::size_t index = 0; index < entries_.size(); ++index)
            writer.add(entries_[index].name, std::exchange(contents_[index], {}));
    }

private:
    Application& app_;
    const web::Request& request_;
    const std::uint64_t reloads_;
    std::vector<ausgabe::ExportEntry> entries_;
    std::vector<std::string> patients_images_;
    std::vector<os::Blob> contents_;
};

// The refusal of an export that lacks images: it names each with its reason, so that the user can leave them out.
web::Response unavailable_answer(const std::vector<UnavailableImage>& unavailable, std::string_view nothing_done)
{
    std::string names;
    Json images = Json::array();
    bool is_busy = true;
    for (const UnavailableImage& image : unavailable) {
        const std::string_view reason = unavailable_reason(image.status);
        names += fmt::format("{}„{}“ ({})", names.empty() ? "" : "; ", image.label, reason);
        images.push_back({{"label", image.label}, {"reason", reason}});
        is_busy = is_busy && image.status == 503;
    }
    const std::string text = fmt::format(
        "{} konnte{} nicht gelesen werden: {}. {} Bitte nehmen Sie {} aus der Auswahl heraus oder versuchen Sie es "
        "später noch einmal.",
        unavailable.size() == 1 ? "Ein Bild" : fmt::format("{} Bilder", unavailable.size()),
        unavailable.size() == 1 ? "" : "n", names, nothing_done, unavailable.size() == 1 ? "es" : "sie");
    return web::json_response({{"error", text}, {"unavailable", images}}, is_busy ? 503 : 422);
}

// The export that the request asks for, with every image fetched, or the answer that refuses it: no images
// (`no_images` says so), options that do not go together, a page of another patient than the selected one, more
// images than the patient has recordings, or images that cannot be had (`nothing_done` tells what did not happen).
std::variant<web::Response, std::shared_ptr<ExportRun>>
begin_export(Application& app, const web::Request& request, const Json& body, const ExportRequest& export_request,
             std::string_view no_images, std::string_view nothing_done)
{
    if (export_request.images.empty())
        return error_answer(std::string(no_images));
    if (auto refusal = refuse_options(export_request))
        return std::move(*refusal);
    if (!is_for_selected_patient(request, body))
        return patient_changed_response();
    std::vector<ausgabe::ExportEntry> entries =
        ausgabe::plan_export(export_request.images, export_request.image_format);
    std::set<std::string> keys;
    std::erase_if(entries, [&](const ausgabe::ExportEntry& entry) {
        return !keys.insert(image_key(request, entry.request_path)).second;
    });
    if (entries.empty())
        return error_answer(std::string(no_images));
    PatientsImages patients_images = selected_patients_images(app, request);
    if (entries.size() > patients_images.recording_count)
        return error_answer("Die Auswahl enthält mehr Bilder, als der Patient Aufnahmen hat.");
    auto run = std::make_shared<ExportRun>(app, request, std::move(entries), std::move(patients_images.references));
    try {
        if (const std::vector<UnavailableImage> unavailable = run->gather(); !unavailable.empty())
            return unavailable_answer(unavailable, nothing_done);
    } catch (const ArchivesReloaded&) {
        logging::warning("ZIP/Mail-Export abgebrochen: die Datenquellen wurden währenddessen neu geladen");
        return archives_changed_answer();
    } catch (const StaleReferenceError&) {
        logging::warning("ZIP/Mail-Export abgebrochen: die Datenquellen wurden währenddessen neu geladen");
        return archives_changed_answer();
    }
    return run;
}

web::Response index(Application& app, web::Request& request)
{
    return render_page(app, request, "ausgabe.html", {{"active_tab", "ausgabe"}});
}

web::Response generate_password(Application&, web::Request&)
{
    return web::json_response({{"password", ausgabe::generate_memorable_password()}});
}

web::Response export_zip(Application& app, web::Request& request)
{
    const Json body = web::json_body(request, web::UnreadableBody::as_empty);
    const ExportRequest export_request = read_export_request(body);
    auto begun = begin_export(app, request, body, export_request, "Keine Bilder für den ZIP-Export ausgewählt.",
                              "Es wurde keine ZIP-Datei erstellt.");
    if (auto* refusal = std::get_if<web::Response>(&begun))
        return std::move(*refusal);
    const ZipForm form = export_request.form;
    auto stream = [run = std::get<std::shared_ptr<ExportRun>>(begun), form,
                   password = export_request.password](web::BodyStream& out) {
        zip::Writer writer(ausgabe::zip_options(form, password), [&out](std::string_view piece) { out.write(piece); });
        logging::info("ZIP-Export: {} Bilder werden gepackt und gesendet", run->entry_count());
        run->write(writer);
        writer.finish();
    };
    return web::send_stream(std::move(stream),
                            {.mime_type = "application/zip",
                             .download_name = ausgabe::make_zip_filename(export_request.image_format, form),
                             .disposition = web::Disposition::attachment});
}

// The mail's archive has outgrown what a mail may carry.
struct MailTooLarge { };

std::string patient_name(const web::Request& request)
{
    const auto patient = read_active_patient(request.session());
    return !patient || patient->name.empty() ? "Patient" : patient->name;
}

std::string default_mail_body(const std::string& name, bool encrypted)
{
    std::string body = "Guten Tag,\n\nanbei erhalten Sie den Bildexport für " + text::escape_html(name) + ".\n\n";
    if (encrypted)
        body += "Die ZIP-Datei ist passwortgeschützt.\nBitte übermitteln Sie das Passwort getrennt vom "
                "E-Mail-Versand.\n\n";
    return body + "Mit freundlichen Grüßen\n";
}

// The archive, its encoded copy in the mail, and what sending it holds besides.
constexpr std::uint64_t mail_peak_bytes = 4 * MAIL_ATTACHMENT_MAX_BYTES;

web::Response send_export_mail(Application& app, web::Request& request)
{
    const Json body = web::json_body(request, web::UnreadableBody::as_empty);
    const ExportRequest export_request = read_export_request(body);
    const std::string recipient = text_field(body, "recipient");
    std::string subject = text_field(body, "subject");
    const Json& message_field = text::field(body, "message");
    if (text::truthy(message_field) && !message_field.is_string())
        throw ValueError("Das Feld 'message' muss ein Text sein");
    std::string message =
        ausgabe::sanitize_mail_html(text::truthy(message_field) ? message_field.get<std::string>() : "");

    if (recipient.empty())
        return error_answer("Keine Empfängeradresse angegeben.");
    // A line break would begin another header of the mail, such as a hidden recipient.
    if (recipient.find_first_of("\r\n") != std::string::npos || subject.find_first_of("\r\n") != std::string::npos)
        return error_answer("Empfänger und Betreff dürfen keine Zeilenumbrüche enthalten.");
    // The archive is built in memory and encoded for the mail: that is decoding work like any other, counted
    // for the login, and a slow handler while the images are read and the mail goes out.
    const std::optional<SlowHandlers::Slot> slow = SlowHandlers::of_process().try_take();
    if (!slow)
        throw BusyError("Der Server ist gerade ausgelastet. Bitte später erneut versuchen.");
    const MemoryBudget::Lease room = imaging::decoding_budget().admit(mail_peak_bytes);
    auto begun = begin_export(app, request, body, export_request, "Keine Bilder für den Mailversand ausgewählt.",
                              "Es wurde keine E-Mail versendet.");
    if (auto* refusal = std::get_if<web::Response>(&begun))
        return std::move(*refusal);
    std::string archive;
    archive.reserve(MAIL_ATTACHMENT_MAX_BYTES);
    try {
        zip::Writer writer(ausgabe::zip_options(export_request.form, export_request.password),
                           [&archive](std::string_view piece) {
                               if (archive.size() + piece.size() > MAIL_ATTACHMENT_MAX_BYTES)
                                   throw MailTooLarge{};
                               archive += piece;
                           });
        std::get<std::shared_ptr<ExportRun>>(begun)->write(writer);
        writer.finish();
    } catch (const MailTooLarge&) {
        return error_answer(fmt::format("Die ZIP-Datei wird für den Mailversand zu groß (höchstens {} MB). Bitte "
                                        "wählen Sie weniger Bilder aus oder laden Sie die ZIP-Datei herunter.",
                                        MAIL_ATTACHMENT_MAX_BYTES >> 20),
                            413);
    }
    const std::string filename = ausgabe::make_zip_filename(export_request.image_format, export_request.form);

    const std::string name = patient_name(request);
    if (subject.empty())
        subject = "Bildexport " + name;
    if (message.empty())
        message = default_mail_body(name, export_request.encrypted);
    try {
        app.mail_service.send_mail(recipient, subject, {}, message,
                                   {MailAttachment{.content = os::Blob(std::move(archive)),
                                                   .filename = filename,
                                                   .mimetype = "application/zip"}});
    } catch (const std::exception& error) {
        logging::error("Mailversand fehlgeschlagen: {}", error.what());
        return web::json_response({{"success", false}, {"error", error.what()}}, 500);
    }
    return web::json_response({{"success", true}, {"message", "E-Mail wurde versendet."}});
}

} // namespace

web::RouteGroup ausgabe_bp(Application& app)
{
    web::RouteGroup group{"ausgabe", {login_required(app), patient_selected_required(app.data_sources)}};
    group.get("/", "index", with(app, index));
    group.post("/api/generate-password", "generate_password", with(app, generate_password));
    group.post("/api/export-zip", "export_zip", with(app, export_zip));
    group.post("/api/send-mail", "send_export_mail", with(app, send_export_mail));
    return group;
}

} // namespace tavrinox
