#include "apps/main/app.h"

#include "tests/unit/support/scripted_archives.h"

namespace tavrinox {
namespace {

using PageContext = RegistryTest;

TEST_F(PageContext, TheArchivesCountAsAvailableWhileAnyOneIs)
{
    start({});
    EXPECT_EQ(inject_data_source_status(*registry),
              Json({{"data_source_status", Json::object()}, {"data_sources_available", false}}));

    b.is_online = false;
    start();
    Json context = inject_data_source_status(*registry);
    EXPECT_EQ(context["data_source_status"]["b"]["available"], false);
    EXPECT_EQ(context["data_sources_available"], true);

    a.is_online = false;
    start();
    EXPECT_EQ(inject_data_source_status(*registry)["data_sources_available"], false);
}

} // namespace
} // namespace tavrinox
