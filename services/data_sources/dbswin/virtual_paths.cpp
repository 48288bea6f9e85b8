#include "services/data_sources/dbswin/virtual_paths.h"

#include <algorithm>
#include <vector>

#include <fmt/core.h>

#include "platform/crypto/digest.h"
#include "platform/errors.h"
#include "platform/os/file.h"
#include "platform/os/files.h"
#include "platform/os/inside.h"
#include "platform/text/encoding.h"
#include "platform/text/strings.h"
#include "platform/text/windows_path.h"

namespace tavrinox::dbswin {

namespace {

std::string_view last_component(std::string_view path)
{
    const auto separator = path.find_last_of("/\\");
    return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

struct TypeFolder {
    std::string_view type;
    std::string_view folder;
};

std::optional<TypeFolder> type_of_extension(std::string_view extension)
{
    const std::string lower = text::ascii_lower(extension);
    if (lower == ".xtf")
        return TypeFolder{"XTF", "XrayImg"};
    if (lower == ".vtf")
        return TypeFolder{"VTF", "VidImg"};
    return std::nullopt;
}

std::optional<std::string> format_value(const sql::Value& value, std::string_view format)
{
    if (value.is_null())
        return std::nullopt;
    if (const auto* text = std::get_if<std::string>(&value.content())) {
        if (text->empty())
            return std::nullopt;
        throw DataError("Kein Datum und keine Uhrzeit: " + *text);
    }
    const auto moment = value.date_time();
    if (!moment)
        throw DataError("Kein Datum und keine Uhrzeit: " + value.text());
    return text::format_datetime(*moment, format);
}

} // namespace

std::string_view file_stem(std::string_view name)
{
    const auto point = name.find_last_of('.');
    if (point == std::string_view::npos || name.find_first_not_of('.') >= point)
        return name;
    return name.substr(0, point);
}

std::optional<RecordingPaths> dbswin_paths(std::string_view orgfile)
{
    const std::string_view name = last_component(orgfile);
    const std::string_view stem = file_stem(name);
    if (name.empty() || stem.size() == name.size())
        return std::nullopt;
    const auto kind = type_of_extension(name.substr(stem.size()));
    if (!kind)
        return std::nullopt;
    const std::string folder = std::string{kind->folder} + '\\';
    const std::string preview = folder + std::string{stem} + ".jpg";
    const std::string prefix = std::string{virtual_prefix} + std::string{kind->type} + "::";
    return RecordingPaths{.item_id = "dbswin-" + text::ascii_lower(kind->type) + "-" + preview,
                          .orig = prefix + folder + std::string{name},
                          .path = prefix + preview};
}

ResolvedImage resolve_dbswin_virtual_path(const os::Path& pr1_path, std::string_view virtual_path)
{
    if (virtual_path.empty())
        throw ValueError("missing path");
    if (!virtual_path.starts_with(virtual_prefix))
        throw ValueError("invalid path");
    const auto parts = text::split_once(virtual_path.substr(virtual_prefix.size()), "::");
    if (!parts)
        throw ValueError("invalid path format");
    const std::string type = text::ascii_upper(parts->first);
    if (type != "XTF" && type != "VTF")
        throw ValueError("unsupported original type: " + type);

    const std::string relative = text::replace_all(parts->second, "/", "\\");
    const std::string normalized = text::windows_path::normalize(relative);
    std::optional<std::vector<std::string>> components;
    if (!normalized.starts_with("..") && !text::windows_path::is_anchored(normalized)
        && relative.find('\0') == std::string::npos && text::is_valid_utf8(relative))
        components = text::windows_path::components_inside("C:\\", normalized);
    const std::string refusal = "Pfad außerhalb des DBSWIN-Archivs";
    if (!components || components->empty())
        throw PermissionError(refusal);

    const std::string stem{file_stem(components->back())};
    const auto candidate = [&](const std::string& extension) {
        std::vector<std::string> parts_of_file = *components;
        parts_of_file.back() = stem + "." + extension;
        return parts_of_file;
    };
    os::Path exact = pr1_path;
    for (const std::string& component : candidate(type))
        exact /= component;
    for (const std::string& extension : {type, text::ascii_lower(type)}) {
        const os::Path found = os::join_ignoring_case(pr1_path, candidate(extension));
        if (os::is_file(found)) {
            os::Path base = found;
            return {type, found, base.replace_filename(stem), os::Blob(os::open_inside(pr1_path, found, refusal))};
        }
    }
    throw NotFoundError("file not found: " + os::utf8_of(exact));
}

std::optional<os::Path> find_media_file(const os::Path& pr1_path, std::string_view filename)
{
    const std::string_view name = last_component(filename);
    if (name.empty() || file_stem(name).size() == name.size())
        return std::nullopt;
    const auto kind = type_of_extension(name.substr(file_stem(name).size()));
    if (!kind)
        return std::nullopt;
    const os::Path path = os::join_ignoring_case(pr1_path, {std::string{kind->folder}, std::string{name}});
    return os::is_file(path) ? std::optional{path} : std::nullopt;
}

std::string make_patient_guid(const PatientLike& patient)
{
    const std::string digest_text = text::trim(patient.pnr.text()) + "|"
        + text::lower(text::trim(patient.pnname.text())) + "|" + text::lower(text::trim(patient.pvname.text())) + "|"
        + format_date(patient.gdate).value_or("");
    const std::string hex = text::ascii_upper(text::to_hex(crypto::Digest("md5").update(digest_text).finish()));
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                       hex.substr(20));
}

std::optional<std::string> format_date(const sql::Value& value)
{
    return format_value(value, "%d.%m.%Y");
}

std::optional<std::string> format_time(const sql::Value& value)
{
    return format_value(value, "%H:%M:%S");
}

} // namespace tavrinox::dbswin
