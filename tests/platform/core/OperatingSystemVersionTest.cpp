/*
 * Checks that the reported system version is 15.0.0 by default and that scoped overrides nest: as
 * the guards are destroyed from the inside out, the version goes from 27.0.0 back to 26.4.1 and
 * then to 15.0.0.
 */
#include "platform/core/OperatingSystemVersion.hpp"

#include <gtest/gtest.h>

using platform::OperatingSystemVersion;

TEST(OperatingSystemVersion, DefaultsTo15AndNestedOverridesRestoreTheOuterOne) {
    EXPECT_EQ(OperatingSystemVersion::current(), (OperatingSystemVersion{15, 0, 0}));
    {
        const OperatingSystemVersion::ScopedOverride outer({26, 4, 1});
        EXPECT_EQ(OperatingSystemVersion::current(), (OperatingSystemVersion{26, 4, 1}));
        {
            const OperatingSystemVersion::ScopedOverride inner({27, 0, 0});
            EXPECT_EQ(OperatingSystemVersion::current().majorVersion, 27);
        }
        EXPECT_EQ(OperatingSystemVersion::current(), (OperatingSystemVersion{26, 4, 1}));
    }
    EXPECT_EQ(OperatingSystemVersion::current(), (OperatingSystemVersion{15, 0, 0}));
}
