/*
 * Checks that scoped overrides of environment variables nest and undo themselves, and that the
 * application support folder follows HOME and XDG_DATA_HOME.
 */
#include "platform/core/Environment.hpp"
#include "platform/core/Paths.hpp"

#include <gtest/gtest.h>

using platform::Environment;

TEST(Environment, OverridesNestAndRestore) {
    const std::string name = "PARLIX_TEST_VARIABLE_XYZ";
    EXPECT_FALSE(Environment::get(name));
    {
        Environment::ScopedOverride outer(name, "outer");
        {
            // An empty override unsets the variable, and leaving the scope brings back the outer
            // value, not the original one.
            Environment::ScopedOverride inner(name, std::nullopt);
            EXPECT_FALSE(Environment::isSet(name));
        }
        EXPECT_EQ(Environment::get(name), "outer");
    }
    EXPECT_FALSE(Environment::get(name));
}

TEST(Paths, FollowHomeAndXdgVariables) {
    Environment::ScopedOverride home("HOME", "/home/someone");
    Environment::ScopedOverride data("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(platform::paths::applicationSupportDirectory(), "/home/someone/.local/share");
    // A relative XDG_DATA_HOME counts as unset, so the path still comes from HOME.
    Environment::ScopedOverride relative("XDG_DATA_HOME", "relative/path");
    EXPECT_EQ(platform::paths::applicationSupportDirectory(), "/home/someone/.local/share");
    Environment::ScopedOverride absolute("XDG_DATA_HOME", "/data");
    EXPECT_EQ(platform::paths::applicationSupportDirectory(), "/data");
}
