#include "tools/build/build_icons.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/os/directory_walk.h"
#include "platform/os/files.h"
#include "platform/text/encoding.h"
#include "tools/build/tool.h"

namespace tavrinox::build {

void generate_icons(const std::filesystem::path& project_root)
{
    const std::filesystem::path sources = "services/data_sources";
    std::string includes;
    std::string definitions;
    for (const os::WalkedFolder& folder : os::walk_directory(project_root / sources)) {
        if (folder.path.empty() || std::ranges::find(folder.files, "icon.ico") == folder.files.end())
            continue;
        const std::string icon = os::read_file(project_root / sources / folder.path / "icon.ico");
        includes += fmt::format("#include \"{}\"\n", (sources / folder.path / "icon.h").generic_string());
        definitions += fmt::format("const std::string_view tavrinox::{}::ICON = {};\n", folder.path.filename().string(),
                                   string_literal(text::to_base64(icon)));
    }

    const auto output = project_root / "generated/icons_data.cpp";
    os::update_file(output, "// AUTO-GENERATED - DO NOT EDIT\n" + includes + "\n" + definitions);
    say(fmt::format("Erfolgreich: {} erstellt.", output.filename().string()));
}

} // namespace tavrinox::build
