#pragma once

#include <iosfwd>

#include "platform/os/file.h"

namespace tavrinox::os {

// Appends standard output and standard error to `filepath` from now on, for a start without a console.
// A failure is reported on standard error and otherwise ignored.
void redirect_stdout_to_file(const Path& filepath);

// Standard output, each line of which also goes where standard error went before the redirection: for the outcome
// of a command, which both the log and the one who typed it have to see. Without a redirection, each line goes to
// standard error once. For one thread.
std::ostream& output_echoed_to_console();

} // namespace tavrinox::os
