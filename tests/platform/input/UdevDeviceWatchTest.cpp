#include "platform/input/UdevDeviceWatch.hpp"

#include "tests/support/GLibPump.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <set>

namespace {

// The machine's own devices, whatever they are (none in a container): only event nodes of
// keyboards and mice are reported, each once.
TEST(UdevDeviceWatch, ReportsOnlyEventNodesAndEachOnce) {
    std::vector<std::filesystem::path> added;
    {
        platform::input::UdevDeviceWatch watch;
        watch.start([&](const std::filesystem::path& node, bool isAdded) {
            if (isAdded) added.push_back(node);
        });
        testsupport::pumpUntil([] { return false; }, 0.2);
    }
    std::cout << added.size() << " keyboards and mice here\n";
    std::set<std::filesystem::path> distinct(added.begin(), added.end());
    EXPECT_EQ(distinct.size(), added.size());
    for (const auto& node : added) EXPECT_TRUE(node.string().starts_with("/dev/input/event")) << node;
}

} // namespace
