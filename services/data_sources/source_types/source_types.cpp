#include "services/data_sources/source_types/source_types.h"

#include "services/data_sources/dbswin/source.h"
#include "services/data_sources/orvanis/source.h"
#include "services/data_sources/remote_proxy/source.h"

namespace tavrinox {

SourceTypes all_source_types()
{
    SourceTypes types;
    types.push_back(source_type<orvanis::OrvanisSource>("orvanis"));
    types.push_back(source_type<remote_proxy::RemoteProxySource>("remote_proxy"));
    types.push_back(source_type<dbswin::DbswinSource>("dbswin"));
    return types;
}

} // namespace tavrinox
