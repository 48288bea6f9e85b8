#include "services/data_sources/source_types/source_types.h"

namespace tavrinox {

SourceTypes all_source_types()
{
    SourceTypes types;
    return types;
}

} // namespace tavrinox
