// Image references as the browser sends them: "<source>::<path by Windows rules>", routed to a source, checked
// against its archive folder and mapped to a local file. Whatever the text, the file has to lie inside that folder.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/os/files.h"
#include "platform/text/windows_path.h"
#include "services/data_sources/registry/source_set.h"

using namespace tavrinox;
namespace windows_path = text::windows_path;

namespace {

class Archive : public BaseDataSource {
public:
    explicit Archive(std::string key)
        : BaseDataSource("orvanis", "Archiv", Json::object(), std::move(key))
    {
    }
};

const SourceSet& sources()
{
    static const SourceSet set({std::make_shared<Archive>("orvanis"), std::make_shared<Archive>("praxis_2")});
    return set;
}

void check_path_rules(std::string_view path)
{
    // A colon anywhere but after a drive letter names a stream, which no rule accepts, and can make a normalised
    // component look like a drive.
    const std::string normal = windows_path::normalize(path);
    if (path.find(':', 2) == std::string_view::npos && windows_path::normalize(normal) != normal)
        __builtin_trap();
    const std::string name = windows_path::file_name(path);
    const std::string extension = windows_path::extension(path);
    if (!name.ends_with(extension) || windows_path::without_extension(path) + extension != path)
        __builtin_trap();
    if (windows_path::parent(path).size() > path.size())
        __builtin_trap();

    for (std::string_view root : {"", "C:\\Archiv", "\\\\server\\share\\Bilder"}) {
        const auto components = windows_path::components_inside(root, path);
        if (!components)
            continue;
        for (const std::string& component : *components) {
            if (component.empty() || component == "." || component == ".."
                || component.find_first_of(std::string_view("\\/:\0", 4)) != std::string::npos)
                __builtin_trap();
        }
    }
}

void check_local_file(std::string_view path)
{
    static const std::filesystem::path root = std::filesystem::temp_directory_path() / "tavrinox-fuzz-archive";
    try {
        const std::filesystem::path file = os::resolve_inside(root, path, "refused");
        const std::filesystem::path relative = file.lexically_normal().lexically_relative(root);
        if (relative.empty() || *relative.begin() == "..")
            __builtin_trap();
    } catch (const PermissionError&) { // NOLINT(bugprone-empty-catch): refusing the input is a right answer
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string reference(reinterpret_cast<const char*>(data), size);
    const auto routed = sources().find_source_for_path(reference);
    const std::string& path = routed ? routed->local : reference;
    if (routed && !reference.ends_with(path))
        __builtin_trap();
    check_path_rules(path);
    check_local_file(path);
    return 0;
}
