#include "services/data_sources/source_types/source_types.h"

#include "services/data_sources/orvanis/source.h"

namespace tavrinox {

SourceTypes all_source_types()
{
    SourceTypes types;
    types.push_back(source_type<orvanis::OrvanisSource>("orvanis"));
    return types;
}

} // namespace tavrinox
