// The command line of a program that is a service: install, update, remove, start, stop, restart and debug.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "platform/os/service_manager.h"

namespace tavrinox::os {

struct ServiceDefinition {
    std::string name;
    std::string display_name;
    ServiceFactory factory;
};

// Carries out the command in `words` (the program path first) on `manager` and writes what it does to
// `out`. Returns the exit code: 0 when the command succeeded, 1 after the usage text for a missing or
// unknown command or a bad option, and 1 when the manager refused the command. Never throws.
int handle_service_command_line(ServiceManager& manager, const ServiceDefinition& service,
                                const std::vector<std::string>& words, std::ostream& out);

} // namespace tavrinox::os
