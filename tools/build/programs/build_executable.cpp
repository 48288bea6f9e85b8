/*
 * Parses the command line into a request, looks up the version and hands both to the builder. All
 * of it runs inside run_tool, which turns exceptions into exit codes. Missing arguments end with
 * 1, arguments that cannot be parsed with 2, and a failed build command with its own status.
 */
#include "tools/build/build_executable.h"

#include "platform/errors.h"
#include "tools/build/version.h"

using namespace tavrinox;

int main(int argc, char** argv)
{
    const std::string program = "build_executable";
    return build::run_tool(argc, argv, [&](const build::Words& arguments) {
        if (arguments.empty()) {
            build::complain(build::build_usage(program));
            throw build::ExitRequest(1);
        }
        if (arguments.front() == "--help" || arguments.front() == "-h") {
            build::say(build::build_usage(program));
            return;
        }
        build::BuildRequest request;
        // Only the parsing is covered here: a ValueError from get_versions is no usage error and
        // ends with code 1.
        try {
            request = build::parse_build_request(arguments);
        } catch (const ValueError& error) {
            build::complain(std::string(error.what()) + "\n" + build::build_usage(program));
            throw build::ExitRequest(2);
        }
        // scripts/build-executable starts the tool in the project root.
        const auto root = std::filesystem::current_path();
        // Fetched before the build starts, so a tree without a reachable release tag fails early.
        const build::Versions versions = build::get_versions(root);
        try {
            build::build_executable(request, {root, versions.file_version, versions.git_extra, TAVRINOX_COMPANY_NAME});
        } catch (const build::CommandFailed& failed) {
            // The builder has said why; the tool ends with its code.
            build::complain(failed.what());
            throw build::ExitRequest(failed.status);
        }
    });
}
