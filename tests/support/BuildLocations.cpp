/*
 * Hands out paths that the build fixes through macros at compile time; nothing here checks that
 * they exist.
 */
#include "tests/support/BuildLocations.hpp"

namespace testsupport {

std::filesystem::path sourceTree() { return PARLIX_SOURCE_DIR; }
std::filesystem::path buildTree() { return PARLIX_BUILD_DIR; }
std::filesystem::path parlixProgram() { return PARLIX_PROGRAM; }
std::filesystem::path nowPlayingHelper() { return PARLIX_NOWPLAYING_HELPER; }
std::filesystem::path entryWindowProgram() { return PARLIX_ENTRY_WINDOW; }

} // namespace testsupport
