/*
 * Checks where templates come from: a "templates" folder beside the program wins for the files it
 * holds, and the built-in ones serve the rest.
 */
#include "blueprints/application.h"

#include <gtest/gtest.h>

#include "platform/os/files.h"
#include "tests/unit/support/temporary_folder.h"

namespace tavrinox {
namespace {

const BuildData build{"1.2.3", {{"start.html", "eingebaut: start"}, {"base.html", "eingebaut: base"}}};

std::string render(const std::vector<jinja::Loader>& loaders, const std::string& name)
{
    return jinja::Environment(loaders).render(name, {});
}

TEST(TemplateLoaders, AFolderBesideTheProgramOverridesSingleTemplates)
{
    const TemporaryFolder program;
    // Must be built before the folder exists: the last rendering with it shows that a folder
    // created later is not picked up.
    const auto without_folder = template_loaders(program.path(), build);
    std::filesystem::create_directories(program / "templates");
    os::write_file_atomically(program / "templates" / "start.html", "aus dem Ordner");
    const auto with_folder = template_loaders(program.path(), build);

    EXPECT_EQ(render(with_folder, "start.html"), "aus dem Ordner");
    EXPECT_EQ(render(with_folder, "base.html"), "eingebaut: base");
    // The folder is looked for once, at start.
    EXPECT_EQ(render(without_folder, "start.html"), "eingebaut: start");
    // A name that neither the folder nor the build holds is an error, not an empty page.
    EXPECT_THROW(render(with_folder, "missing.html"), NotFoundError);
}

} // namespace
} // namespace tavrinox
