#include "core/const.h"

#include "platform/os/environment.h"

namespace tavrinox {

const Paths& paths()
{
    static const Paths instance = [] {
        const auto program_data = os::get_environment("PROGRAMDATA");
        return Paths{os::executable_path().parent_path(),
                     program_data ? os::Path(*program_data) : os::default_program_data()};
    }();
    return instance;
}

} // namespace tavrinox
