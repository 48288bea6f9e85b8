/*
 * Refuses service commands on a system without a service manager: each method overridden here
 * throws NotImplementedError with one fixed German text that points to -standalone.
 * missing_service_manager() hands out the same text, so a caller can ask beforehand instead of
 * catching the exception.
 */
#include "platform/os/service_manager.h"

#include "platform/errors.h"

namespace tavrinox::os {
namespace {

constexpr std::string_view no_manager =
    "Auf diesem System gibt es keine Dienstverwaltung. Bitte mit -standalone starten.";

class NoServiceManager final : public ServiceManager {
public:
    void run_dispatcher(const std::string&, const ServiceFactory&) override { refuse(); }
    int run_in_console(const std::string&, const std::vector<std::string>&, const ServiceFactory&) override
    {
        refuse();
    }
    void install(const ServiceRegistration&) override { refuse(); }
    void update(const ServiceRegistration&) override { refuse(); }
    void remove(const std::string&) override { refuse(); }
    void start(const std::string&, const std::vector<std::string>&) override { refuse(); }
    void stop(const std::string&) override { refuse(); }
    ServiceState query(const std::string&) override { refuse(); }

private:
    // Being [[noreturn]], it lets query() and run_in_console() end without a return statement.
    [[noreturn]] static void refuse() { throw NotImplementedError(std::string{no_manager}); }
};

} // namespace

std::unique_ptr<ServiceManager> system_service_manager()
{
    return std::make_unique<NoServiceManager>();
}

std::optional<std::string> missing_service_manager()
{
    return std::string{no_manager};
}

} // namespace tavrinox::os
