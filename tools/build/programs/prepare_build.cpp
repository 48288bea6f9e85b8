/*
 * Runs the two steps of preparation for the tree and the program folder named on the command line.
 */
#include "tools/build/prepare_build.h"

#include "platform/errors.h"
#include "tools/build/tool.h"

using namespace tavrinox;

int main(int argc, char** argv)
{
    return build::run_tool(argc, argv, [](const build::Words& arguments) {
        if (arguments.size() != 2)
            throw ValueError("Usage: prepare_build PROJECT_ROOT PROGRAM_FOLDER");
        const auto project_root = std::filesystem::canonical(arguments[0]);
        // Must come first: place_assets copies from folders that are made here.
        build::prepare_build(project_root);
        build::place_assets(project_root, arguments[1]);
    });
}
