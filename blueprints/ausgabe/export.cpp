/*
 * Turns the image list that the export page sends into archive entries, and chooses the file
 * names, ZIP settings and password that go with them. The format is normalized first, because the
 * request paths, the file extensions and the name of the archive all derive from it. For each
 * image, `plan_export` builds a path with `internal_request_path` and a name with
 * `make_archive_name`. The caller then requests the paths inside the program and packs the answers
 * under the names. `zip_form` settles the kind of archive once, and `make_zip_filename` and
 * `zip_options` both follow that choice. The functions share nothing but constants.
 */
#include "blueprints/ausgabe/export.h"

#include <array>
#include <cctype>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/crypto/random.h"
#include "platform/errors.h"
#include "platform/text/strings.h"

namespace tavrinox::ausgabe {
namespace {

// Words that a person can read out and type without mistakes. Some stand in the list more than once, which
// makes them likelier: a draw picks an entry.
constexpr std::array<std::string_view, 357> password_words{
    "auto",     "baum",    "haus",       "tisch",    "stuhl",       "lampe",    "wolke",   "regen",   "stein",
    "stern",    "vogel",   "fisch",      "maus",     "katze",       "hund",     "boot",    "zug",     "berg",
    "wald",     "fluss",   "wiese",      "gras",     "sand",        "erde",     "feuer",   "asche",   "licht",
    "nacht",    "sonne",   "mond",       "insel",    "ufer",        "pfad",     "weg",     "tor",     "zaun",
    "feld",     "heide",   "busch",      "ast",      "blatt",       "wurzel",   "blume",   "rose",    "tulpe",
    "nelke",    "ahorn",   "eiche",      "buche",    "kiefer",      "tanne",    "birke",   "stamm",   "holz",
    "harz",     "farbe",   "ton",        "klang",    "wort",        "satz",     "buch",    "seite",   "papier",
    "stift",    "feder",   "pinsel",     "dose",     "glas",        "becher",   "tasse",   "bank",    "regal",
    "kiste",    "schale",  "kabel",      "stecker",  "taste",       "knopf",    "hebel",   "motor",   "pumpe",
    "ventil",   "rohr",    "draht",      "mauer",    "wand",        "decke",    "boden",   "fliese",  "fenster",
    "rahmen",   "griff",   "riegel",     "bolzen",   "nagel",       "schraub",  "mutter",  "scheibe", "hammer",
    "zange",    "feile",   "bohrer",     "saege",    "messer",      "klinge",   "schere",  "haken",   "seil",
    "schnur",   "kette",   "ring",       "band",     "leder",       "stoff",    "wolle",   "faden",   "garn",
    "nadel",    "spule",   "rolle",      "paket",    "sack",        "beutel",   "tasche",  "uhr",     "wecker",
    "timer",    "datum",   "monat",      "jahr",     "woche",       "stunde",   "minute",  "sekunde", "zeit",
    "raum",     "ort",     "platz",      "punkt",    "linie",       "kreis",    "ecke",    "winkel",  "form",
    "muster",   "figur",   "bild",       "foto",     "pixel",       "laser",    "linse",   "spiegel", "folie",
    "brot",     "korn",    "mehl",       "zucker",   "salz",        "pfeffer",  "kraut",   "wurst",   "kaese",
    "milch",    "sahne",   "butter",     "oel",      "fett",        "suppe",    "nudel",   "reis",    "obst",
    "apfel",    "birne",   "traube",     "beere",    "melone",      "tomate",   "gurke",   "zwiebel", "salat",
    "kohl",     "mais",    "bohne",      "erbsen",   "fleisch",     "hahn",     "ente",    "gans",    "rind",
    "schaf",    "ziege",   "pferd",      "hirsch",   "reh",         "fuchs",    "wolf",    "baer",    "tiger",
    "loewe",    "affe",    "zebra",      "lama",     "radio",       "musik",    "lied",    "gitarre", "trommel",
    "floete",   "rhythm",  "beat",       "bass",     "piano",       "orgel",    "harfe",   "saite",   "spiel",
    "karte",    "wuerfel", "brett",      "figur",    "level",       "modus",    "runde",   "team",    "gruppe",
    "liste",    "plan",    "idee",       "traum",    "ziel",        "code",     "taste",   "server",  "router",
    "kabel",    "taste",   "wolfram",    "kiesel",   "quarz",       "opal",     "topas",   "achat",   "jaspis",
    "perle",    "koralle", "muschel",    "anker",    "kompass",     "leiter",   "krone",   "decke",   "honig",
    "nuss",     "keks",    "kakao",      "kaffee",   "tee",         "teller",   "gabel",   "loeffel", "pfanne",
    "topf",     "herd",    "ofen",       "kamin",    "feuer",       "rauch",    "dampf",   "sturm",   "orkan",
    "nebel",    "tau",     "frost",      "eis",      "wasser",      "quelle",   "teich",   "see",     "meer",
    "welle",    "strom",   "delta",      "kanal",    "hafen",       "bruecke",  "strasse", "gasse",   "allee",
    "markt",    "halle",   "turm",       "kirche",   "villa",       "block",    "torhaus", "lager",   "keller",
    "dach",     "rampe",   "treppe",     "garage",   "schrank",     "bett",     "sofa",    "kissen",  "decke",
    "vorhang",  "teppich", "matte",      "kerze",    "flamme",      "funke",    "kohle",   "stahl",   "eisen",
    "kupfer",   "silber",  "gold",       "zinn",     "blei",        "zink",     "chrom",   "nickel",  "aluminium",
    "metall",   "plastik", "gummi",      "pappe",    "karton",      "kanister", "fass",    "becher",  "glas",
    "flasche",  "kanne",   "krug",       "eimer",    "schaufel",    "besen",    "buerste", "schwamm", "seife",
    "wasser",   "schale",  "schluessel", "schloss",  "klinke",      "schalter", "sensor",  "kamera",  "monitor",
    "tastatur", "adapter", "akku",       "batterie", "pumpefilter", "sensor",
};

// Bounds the label alone. For a position up to 999 and a three-letter extension, the full archive
// name reaches at most 4 + 80 + 4 = 88 characters.
constexpr std::size_t max_label_length = 80;

// The cast matters because `std::isalnum` is undefined for negative values, which the bytes of an
// umlaut in UTF-8 are where `char` is signed.
bool is_name_character(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '-';
}

} // namespace

TargetFormat normalize_image_format(const Json& value)
{
    // A missing or empty choice means DICOM, so this test must come before the type check, which
    // would otherwise reject null.
    if (!text::truthy(value))
        return TargetFormat::dicom;
    // A wrong type is an error of the caller and throws, while an unknown word falls back to DICOM
    // below.
    if (!value.is_string())
        throw ValueError("Das Bildformat muss ein Text sein");
    // The export offers no WebP.
    const std::optional<TargetFormat> format = normalize_target_format(value.get<std::string>());
    return format && format != TargetFormat::webp ? *format : TargetFormat::dicom;
}

// DICOM needs its own case because its word, "dicom", as used in the query and the archive's name,
// differs from its file extension.
std::string detect_extension(TargetFormat image_format)
{
    return image_format == TargetFormat::dicom ? "dcm" : format_word(image_format);
}

// Drops the old format parts and appends the new one, so that exactly one is left for the route to
// read. For jpg, "path=x&Format=png&size=2" becomes "path=x&size=2&format=jpg".
std::string force_query_format(std::string_view query, TargetFormat image_format)
{
    std::string result;
    if (!query.empty()) {
        for (const std::string& part : text::split(query, "&")) {
            // Upper and lower case count as the same here. Only the start of a part is compared,
            // so "imageformat=png" stays.
            if (text::ascii_lower(part).starts_with("format="))
                continue;
            result += part;
            result += '&';
        }
    }
    // Each kept part already ends in "&", and an empty query adds none, so no separator is needed
    // here.
    return result + "format=" + format_word(image_format);
}

std::string internal_request_path(std::string_view original_url, TargetFormat image_format)
{
    std::string_view url = original_url;
    // A scheme, or a host after "//": only the path and the query count, and the fragment is dropped.
    const auto scheme_end = url.find("://");
    const bool has_scheme = scheme_end != std::string_view::npos && scheme_end > 0
        && url.substr(0, scheme_end).find_first_of("/?#") == std::string_view::npos;
    if (has_scheme || url.starts_with("//")) {
        url.remove_prefix(has_scheme ? scheme_end + 3 : 2);
        const auto path_start = url.find_first_of("/?#");
        // An absolute URL may name nothing but a host. The empty rest becomes the path "/" below.
        url = path_start == std::string_view::npos ? std::string_view{} : url.substr(path_start);
        url = url.substr(0, url.find('#'));
    }
    std::string_view path = url;
    std::string_view query;
    if (const auto mark = url.find('?'); mark != std::string_view::npos) {
        path = url.substr(0, mark);
        query = url.substr(mark + 1);
    }
    std::string request_path = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
    // The "?" can be written unconditionally, since the query holds at least the format.
    return request_path + "?" + force_query_format(query, image_format);
}

std::string sanitize_filename(std::string_view value)
{
    const std::string trimmed = text::trim(value);
    std::string cleaned;
    bool in_run = false;
    for (const char c : trimmed) {
        if (is_name_character(c)) {
            cleaned += c;
            in_run = false;
        } else if (!in_run) {
            // Works on bytes, yet the two UTF-8 bytes of an umlaut form one run: in the default C
            // locale, "Müller, Anna" becomes "M_ller_Anna".
            cleaned += '_';
            in_run = true;
        }
    }
    // Removing outer dots and dashes also keeps names such as ".." from coming through.
    cleaned = text::trim(cleaned, "._-");
    if (cleaned.size() > max_label_length)
        cleaned.resize(max_label_length);
    return cleaned;
}

// The leading position keeps names apart when labels are equal or become equal by cleaning. Three
// digits are a minimum width: position 1000 is written in full.
std::string make_archive_name(std::size_t position, std::string_view label, TargetFormat image_format)
{
    std::string cleaned = sanitize_filename(label);
    if (cleaned.empty())
        cleaned = fmt::format("bild_{}", position);
    return fmt::format("{:03}_{}.{}", position, cleaned, detect_extension(image_format));
}

// The mode is compared exactly, so the caller lowers its case first. Without encryption the mode
// is ignored.
ZipForm zip_form(bool encrypted, std::string_view encryption_mode)
{
    if (!encrypted)
        return ZipForm::plain;
    return encryption_mode == "zipcrypto" ? ZipForm::zipcrypto : ZipForm::aes;
}

std::string make_zip_filename(TargetFormat image_format, ZipForm form)
{
    const std::string format = format_word(image_format);
    switch (form) {
    case ZipForm::plain:
        return fmt::format("Export_{}.zip", format);
    case ZipForm::zipcrypto:
        return fmt::format("Export_{}_windows_kompatibel.zip", format);
    case ZipForm::aes:
        // Leaves the switch for the return below, so that the function ends in a return on every
        // path.
        break;
    }
    return fmt::format("Export_{}_aes_verschluesselt.zip", format);
}

std::vector<ExportEntry> plan_export(const Json& images, TargetFormat image_format)
{
    std::vector<ExportEntry> entries;
    std::size_t position = 0;
    for (const Json& image : images) {
        // Counted before anything is skipped, so that numbers match the places in the page's list:
        // if the second of three images has no `original`, the entries are numbered 1 and 3.
        ++position;
        if (!image.is_object())
            throw ValueError("Jedes Bild des Exports muss ein JSON-Objekt sein");
        const Json& original = text::field(image, "original");
        if (!text::truthy(original))
            continue;
        const Json& label = text::field(image, "label");
        const std::string label_text = text::truthy(label) ? text::to_text(label) : fmt::format("bild_{}", position);
        // The label is kept twice: cleaned for the archive, and merely trimmed for messages to the
        // user, where umlauts and blanks may stay.
        entries.push_back({internal_request_path(text::to_text(original), image_format),
                           make_archive_name(position, label_text, image_format),
                           text::truthy(label) ? text::trim(label_text) : fmt::format("Bild {}", position)});
    }
    return entries;
}

// A password given for a plain archive is dropped. Whether an encrypted form has a password at all
// is for the caller to check beforehand.
zip::Options zip_options(ZipForm form, const std::string& password)
{
    zip::Options options;
    switch (form) {
    case ZipForm::plain:
        break;
    case ZipForm::aes:
        options.encryption = zip::Encryption::aes256;
        options.password = password;
        break;
    case ZipForm::zipcrypto:
        options.encryption = zip::Encryption::zipcrypto;
        options.password = password;
        // Only this form sets a level; the other two keep the writer's default.
        options.compression_level = 5;
        break;
    }
    return options;
}

// With the default arguments the result has at most 5 × 11 + 4 + 3 = 62 bytes, since the longest
// word has 11 ASCII letters. That stays below the 99 bytes that the routes allow for AES; longer
// words or a higher count must respect that limit.
std::string generate_memorable_password(int word_count, bool add_number)
{
    std::string password;
    for (int i = 0; i < word_count; ++i) {
        // A hyphen goes only between parts, so a word count of zero gives the bare number, or an
        // empty text without one.
        if (!password.empty())
            password += '-';
        password += password_words[crypto::random_below(password_words.size())];
    }
    if (add_number) {
        if (!password.empty())
            password += '-';
        // The draw from 0 to 89 is shifted by 10, so the number has two digits every time.
        password += std::to_string(10 + crypto::random_below(90));
    }
    return password;
}

} // namespace tavrinox::ausgabe
