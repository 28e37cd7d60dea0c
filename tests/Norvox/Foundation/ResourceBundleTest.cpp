/*
 * Checks how resources are looked up by name and extension in a bundle folder, and where the
 * package's own bundle is expected. The lookup yields a path only for a regular file directly
 * named in the folder.
 */
#include "Norvox/Foundation/ResourceBundle.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Paths.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

using norvox::ResourceBundle;

TEST(ResourceBundle, FindsFilesByNameAndExtensionOnly) {
    testsupport::TempHome home;
    auto& files = platform::files::FileSystem::standard();
    const auto folder = home.path() / "Norvox_Norvox.bundle";
    // The bundle is made before its folder exists and the same object finds files later, so the
    // lookup must ask the file system at call time.
    const ResourceBundle bundle(files, folder);
    EXPECT_FALSE(bundle.url("table", "json")) << "no folder";

    platform::files::createDirectories(folder / "sub.json");
    platform::files::writeAtomically(folder / "table.json", std::string_view("{}"));
    platform::files::writeAtomically(folder / "plain", std::string_view("x"));
    // This file exists, so the refusal of ../outside below cannot be put down to a missing file.
    platform::files::writeAtomically(home.path() / "outside.json", std::string_view("{}"));
    EXPECT_EQ(bundle.url("table", "json"), folder / "table.json");
    EXPECT_EQ(bundle.url("plain", ""), folder / "plain");
    EXPECT_FALSE(bundle.url("table", "txt"));
    EXPECT_FALSE(bundle.url("sub", "json")) << "a folder is no resource";
    EXPECT_FALSE(bundle.url("../outside", "json")) << "names never leave the bundle";
    EXPECT_FALSE(bundle.url("", "json"));
}

TEST(ResourceBundle, PackageBundleSitsBesideTheExecutable) {
    auto& files = platform::files::FileSystem::standard();
    const auto bundle = ResourceBundle::package(files);
    EXPECT_EQ(bundle.folder(), platform::paths::executableDirectory() / "Norvox_Norvox.bundle");
    EXPECT_FALSE(bundle.folder().empty());
}
