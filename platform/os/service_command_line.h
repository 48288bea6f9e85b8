// The command line of a program that is a service: install, update, remove, start, stop, restart and debug.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "platform/os/service_manager.h"

namespace tavrinox::os {

struct ServiceDefinition {
    std::string name;
    std::string display_name;
    ServiceFactory factory;
    // Why the service ended, as it logged it since the command began; empty when it does not say. May be unset.
    std::function<std::string()> failure_reason{};
    // What the running service does, for the line that reports it running ("nimmt Anfragen auf Port 5000 an").
    // May be unset.
    std::function<std::string()> serving{};
};

struct ServiceCommandOutcome {
    // 0 when the command succeeded, else 1.
    int exit_code = 0;
    // Why it failed: the usage error, the manager's refusal or the exit code of a service run in the console.
    // Empty when it succeeded.
    std::string error;
};

// The usage text, which names the commands and their options.
void write_service_usage(std::ostream& out, const std::string& program);

// Whether `words` (the program path first) name the command that runs the service in this console.
bool is_console_command(const std::vector<std::string>& words);

// Carries out the command in `words` (the program path first) on `manager` and writes its outcome to `out`: one
// line that names the service and what became of it; the usage text after a missing or unknown command or a bad
// option; the error when the manager refused the command or the service failed. Never throws.
ServiceCommandOutcome handle_service_command_line(ServiceManager& manager, const ServiceDefinition& service,
                                                  const std::vector<std::string>& words, std::ostream& out);

} // namespace tavrinox::os
