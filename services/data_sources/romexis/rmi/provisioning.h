// Puts the bridge's program file on the disk: looks the pinned release up in the release list of its
// repository (a Gitea API), downloads its program file when it is missing or differs from the pinned digest,
// and moves it into place only once its digest matched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/const.h"
#include "platform/os/file.h"
#include "platform/text/json.h"

namespace tavrinox::romexis {

inline constexpr std::string_view KESTROVA_DIR_NAME = "Kestrova";
inline constexpr std::string_view KESTROVA_ASSET_NAME = "Kestrova.jar";
inline constexpr std::string_view KESTROVA_JAR_BASE_NAME = "Kestrova";

// The release list's address and the program file's SHA-256 digest: the source's settings of these names,
// else what the build was given. Either may be empty.
std::string kestrova_repo_url(const Json& config);
std::string kestrova_sha256(const Json& config);

// Text for inside a file name: letters, digits, "-", "_" and "." stay, anything else becomes "_";
// an empty or blank value gives "unknown".
std::string safe_filename_part(const Json& value);

struct ReleaseAsset {
    Json release;
    Json asset;
    std::string download_url;
};

// Chooses among a parsed release list, in the server's order, leaving drafts out. An empty `requested` takes
// the first normal release, or any when there are only pre-releases. Throws RuntimeError with the reason.
ReleaseAsset choose_release_asset(const Json& releases, std::string_view requested, std::string_view asset_name,
                                  std::string_view list_url);

// "<folder>/Kestrova-<version>.jar", the version being the release's tag, else its name, else its id.
os::Path program_file_for_release(const os::Path& folder, const Json& release);

// The folder of the program files, below the data directory.
os::Path bridge_folder();

// Returns the path of the program file, ready to run. Throws for every reason that it cannot be had, among
// them a missing or unsafe release address, the release server's answers, a file larger than `max_size`, which is
// refused as it arrives, and a digest that does not match.
os::Path provide_bridge_program(const Json& config, const os::Path& folder,
                                std::uint64_t max_size = DATA_SOURCE_FILE_MAX_BYTES);

} // namespace tavrinox::romexis
