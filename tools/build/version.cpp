/*
 * Asks git to describe the commit and turns the answer into version strings. get_versions is
 * strict and lets errors reach its caller. git_version, on which generate_git_version builds,
 * falls back to "unknown", so the sources can be generated without git or tags.
 */
#include "tools/build/version.h"

#include <regex>

#include <fmt/format.h>

#include "platform/errors.h"
#include "platform/os/files.h"
#include "platform/os/process.h"
#include "platform/text/strings.h"
#include "tools/build/tool.h"

namespace tavrinox::build {
namespace {

std::string describe(const std::filesystem::path& project_root, const std::string& form)
{
    const auto result = os::run_process({"git", "describe", "--tags", "--dirty", form}, project_root);
    if (result.exit_code != 0)
        throw RuntimeError(fmt::format("{}'git describe' endete mit Status {}", result.errors, result.exit_code));
    return text::trim(result.output);
}

} // namespace

Versions get_versions(const std::filesystem::path& project_root)
{
    const std::string description = describe(project_root, "--long");
    std::smatch match;
    if (!std::regex_search(description, match, std::regex(R"(^(\d+\.\d+\.\d+)-(\d+)-g([0-9a-f]+(-dirty)?))")))
        throw ValueError("git describe Format unerwartet: " + description);
    return {match.format("$1.$2"), match.str(3)};
}

std::string git_version(const std::filesystem::path& project_root)
{
    try {
        // With --always, git gives the bare hash if no tag is reachable.
        const std::string description = describe(project_root, "--always");
        return text::is_valid_utf8(description) ? description : "unknown";
    } catch (const std::exception&) {
        return "unknown";
    }
}

std::string normalize_version(const std::string& git_version)
{
    std::smatch match;
    if (!std::regex_search(git_version, match, std::regex(R"(^(\d+\.\d+\.\d+)(?:-(\d+)-g[0-9a-f]+|(?:-dirty)?$))")))
        return "0.0.0.0";
    return match.str(1) + "." + (match[2].matched ? match.str(2) : "0");
}

void generate_git_version(const std::filesystem::path& project_root)
{
    // Asked for once, so that both files carry the same version.
    const std::string version = git_version(project_root);
    os::update_file(project_root / "generated/version.cpp",
                    fmt::format("const std::string_view tavrinox::CURRENT_VERSION = {};\n", string_literal(version)));
    // A quote in a tag name is doubled so that it does not end the string.
    os::update_file(project_root / "generated/version.iss",
                    fmt::format("#define MyAppVersion \"{}\"\n#define MyAppVerName \"{}\"\n",
                                normalize_version(version), text::replace_all(version, "\"", "\"\"")));
}

} // namespace tavrinox::build
