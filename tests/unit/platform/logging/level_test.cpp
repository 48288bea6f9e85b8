#include <gtest/gtest.h>

#include "platform/logging/logging.h"

namespace tavrinox::logging {
namespace {

TEST(LogLevel, EachNameAndItsOtherSpellingReadAsTheirLevelAndAnyOtherAsInfo)
{
    const std::pair<std::string_view, Level> cases[] = {
        {"DEBUG", Level::debug},       {"debug", Level::debug},    {"INFO", Level::info},
        {"Warning", Level::warning},   {"WARN", Level::warning},   {"error", Level::error},
        {"CRITICAL", Level::critical}, {"fatal", Level::critical}, {"verbose", Level::info},
        {" ERROR", Level::info},       {"", Level::info},
    };
    for (const auto& [name, level] : cases)
        EXPECT_EQ(parse_level(name), level) << '"' << name << '"';
}

} // namespace
} // namespace tavrinox::logging
