#pragma once

#include <filesystem>

namespace tavrinox::build {

// Unpacks the archives in "vosk" into "models", under folder names without version numbers. Does
// nothing if "models" exists. An archive that is damaged or unsafe is reported and passed over.
void prepare_speech_models(const std::filesystem::path& project_root);

} // namespace tavrinox::build
