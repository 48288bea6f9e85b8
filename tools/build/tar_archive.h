#pragma once

#include <filesystem>

namespace tavrinox::build {

// Extracts an archive that is not trusted into an existing folder, without owners and special
// permission bits. Throws at the first member that is a device or a pipe, or whose name or link leads
// outside `destination`; what was extracted before it stays.
void extract_tar_gz(const std::filesystem::path& archive_file, const std::filesystem::path& destination);

} // namespace tavrinox::build
