/*
 * Takes the program folder from the executable's location and the data root from PROGRAMDATA, or
 * the platform's default where that yields nothing.
 */
#include "core/const.h"

#include "platform/os/environment.h"
#include "platform/os/file.h"

namespace tavrinox {

const Paths& paths()
{
    static const Paths instance = [] {
        const auto program_data = os::get_environment("PROGRAMDATA");
        return Paths{os::executable_path().parent_path(),
                     program_data ? os::path_from_utf8(*program_data) : os::default_program_data()};
    }();
    return instance;
}

} // namespace tavrinox
