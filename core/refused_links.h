// Links and junctions in an archive's folders that lead out of them. Each is refused wherever it is named, and
// logged the first time only, so that neither a folder full of links nor a crowd asking for one floods the log.
// Thread-safe.
#pragma once

#include "platform/os/inside.h"

namespace tavrinox {

// Logs the link and where it leads, unless it was logged before.
void log_refused_link(const os::OutsideFolderError& error);

} // namespace tavrinox
