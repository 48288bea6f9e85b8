#include "tools/build/build_templates.h"

#include <fmt/format.h>

#include "platform/os/directory_walk.h"
#include "platform/os/files.h"
#include "tools/build/tool.h"

namespace tavrinox::build {

void generate(const std::filesystem::path& project_root)
{
    const auto templates = project_root / "templates";
    if (!exists(templates)) {
        say("Kein Templates-Ordner gefunden unter: " + templates.string());
        return;
    }

    std::string source = "// AUTO-GENERATED - DO NOT EDIT\n"
                         "const tavrinox::EmbeddedTemplates tavrinox::ALL_TEMPLATES = {\n";
    for (const os::WalkedFolder& folder : os::walk_directory(templates)) {
        for (const std::string& name : folder.files) {
            if (!name.ends_with(".html"))
                continue;
            const std::string content = read_text(templates / folder.path / name);
            source += fmt::format("    {{{}, {{{}, {}}}}},\n", string_literal((folder.path / name).generic_string()),
                                  string_literal(content), content.size());
        }
    }
    source += "};\n";

    const auto output = project_root / "generated/templates_data.cpp";
    os::update_file(output, source);
    say(fmt::format("Erfolgreich: {} erstellt.", output.filename().string()));
}

} // namespace tavrinox::build
