#include "services/data_sources/source/folder_check.h"

#include <system_error>

#include <fmt/format.h>

#include "platform/crypto/random.h"
#include "platform/errors.h"
#include "platform/os/file.h"
#include "platform/text/encoding.h"

namespace tavrinox {

void check_folder(const std::filesystem::path& folder, std::string_view label, FolderUse use)
{
    const std::string shown = os::utf8_of(folder);
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error))
        throw RuntimeError(fmt::format("{} nicht gefunden: {}", label, shown));
    std::filesystem::directory_iterator listing(folder, error);
    if (error)
        throw RuntimeError(fmt::format("{} ist nicht lesbar: {}: {}", label, shown, error.message()));
    if (use == FolderUse::read)
        return;

    const std::filesystem::path probe = folder / (".tavrinox-probe-" + text::to_hex(crypto::random_bytes(8)));
    try {
        os::File::create(probe).write("");
    } catch (const std::exception& failure) {
        throw RuntimeError(fmt::format("{} ist nicht beschreibbar: {}: {}", label, shown, failure.what()));
    }
    std::filesystem::remove(probe, error);
}

} // namespace tavrinox
