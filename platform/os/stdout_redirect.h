#pragma once

#include "platform/os/file.h"

namespace tavrinox::os {

// Appends standard output and standard error to `filepath` from now on, for a start without a console.
// A failure is reported on standard error and otherwise ignored.
void redirect_stdout_to_file(const Path& filepath);

} // namespace tavrinox::os
