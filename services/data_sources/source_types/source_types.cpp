#include "services/data_sources/source_types/source_types.h"

#include "services/data_sources/romexis/source.h"
#include "services/data_sources/romexis_rmi/source.h"

namespace tavrinox {

SourceTypes all_source_types()
{
    SourceTypes types;
    types.push_back(source_type<romexis::RomexisSource>("romexis"));
    types.push_back(source_type<romexis::RomexisRmiSource>("romexis_rmi"));
    return types;
}

} // namespace tavrinox
