/*
 * Builds the list of archive kinds anew on each call, in a fixed order, pairing each source class
 * with the text key it is registered under.
 */
#include "services/data_sources/source_types/source_types.h"

#include "services/data_sources/dbswin/source.h"
#include "services/data_sources/orvanis/source.h"
#include "services/data_sources/remote_proxy/source.h"
#include "services/data_sources/romexis/json/source.h"
#include "services/data_sources/romexis/rmi/source.h"

namespace tavrinox {

SourceTypes all_source_types()
{
    SourceTypes types;
    types.push_back(source_type<orvanis::OrvanisSource>("orvanis"));
    types.push_back(source_type<dbswin::DbswinSource>("dbswin"));
    // Two classes serve this archive under separate keys, so one cannot stand for the other.
    types.push_back(source_type<romexis::RomexisSource>("romexis"));
    types.push_back(source_type<romexis::RomexisRmiSource>("romexis_rmi"));
    types.push_back(source_type<remote_proxy::RemoteProxySource>("remote_proxy"));
    return types;
}

} // namespace tavrinox
