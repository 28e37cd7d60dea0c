/*
 * Runs a table of folder spellings, with trailing slashes, a trailing dot or an inner "..", and
 * expects one normalized path and one parent from them; a bare relative name has an empty root,
 * while "/" is its own root.
 */
#include "Norvox/Hub/ModelFolder.hpp"

#include <gtest/gtest.h>

namespace norvox {
namespace {

TEST(ModelFolder, EverySpellingOfAFolderHasTheSameHubRoot) {
    struct Case {
        const char* folder;
        const char* normalized;
        const char* root;
    };
    for (const auto& c : {Case{"/m/name", "/m/name", "/m"}, Case{"/m/name/", "/m/name", "/m"},
                          Case{"/m/name//", "/m/name", "/m"}, Case{"/m/name/.", "/m/name", "/m"},
                          Case{"/m/other/../name/", "/m/name", "/m"}, Case{"name/", "name", ""}, Case{"/", "/", "/"}}) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(modelfolder::normalized(c.folder), std::filesystem::path(c.normalized));
        EXPECT_EQ(modelfolder::hubRoot(c.folder), std::filesystem::path(c.root));
    }
}

} // namespace
} // namespace norvox
