/*
 * Checks that inject_data_source_status reports each source's status and one overall flag, which
 * stays true while at least one source is online.
 */
#include "apps/main/app.h"

#include "tests/unit/support/scripted_archives.h"

namespace tavrinox {
namespace {

using PageContext = RegistryTest;

TEST_F(PageContext, TheArchivesCountAsAvailableWhileAnyOneIs)
{
    start({});
    EXPECT_EQ(inject_data_source_status(*registry_),
              Json({{"data_source_status", Json::object()}, {"data_sources_available", false}}));

    b_.is_online = false;
    start();
    Json context = inject_data_source_status(*registry_);
    EXPECT_EQ(context["data_source_status"]["b"]["available"], false);
    EXPECT_EQ(context["data_sources_available"], true);

    // is_online of the other one is still false from the step above, so none is left now.
    a_.is_online = false;
    start();
    EXPECT_EQ(inject_data_source_status(*registry_)["data_sources_available"], false);
}

} // namespace
} // namespace tavrinox
