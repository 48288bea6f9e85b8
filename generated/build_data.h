// What the build fixes in the program. The source files that define it are written into this folder
// by tools/build. They also define the ICON of each data source folder that holds an "icon.ico", which that
// folder's "icon.h" declares.
#pragma once

#include <map>
#include <string_view>

namespace tavrinox {

// The digest of the static folder.
extern const std::string_view STATIC_CHECKSUM;

// How git describes the commit that was built.
extern const std::string_view CURRENT_VERSION;

// The page and mail templates by name, such as "admin/settings.html".
using EmbeddedTemplates = std::map<std::string_view, std::string_view>;
extern const EmbeddedTemplates ALL_TEMPLATES;

} // namespace tavrinox
