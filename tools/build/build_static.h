// The two steps that assemble the folder "static". Each handles every file it can, reports the others
// and returns whether there were none.
#pragma once

#include <filesystem>

namespace tavrinox::build {

// Copies frontend/static_template unchanged.
[[nodiscard]] bool sync_static_template(const std::filesystem::path& project_root);

// Mirrors frontend/src_static, with scripts and style sheets minified.
[[nodiscard]] bool minify_static(const std::filesystem::path& project_root);

} // namespace tavrinox::build
