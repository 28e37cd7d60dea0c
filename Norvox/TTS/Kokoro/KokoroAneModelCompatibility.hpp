#pragma once

#include "platform/core/FileSystem.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The test that tells current Kokoro stage bundles from legacy ones: a bundle is current when
// the text of its "model.mil" holds "[FlexibleShapeInformation =". Stateless; any thread.
namespace norvox::KokoroAneModelCompatibility {

// The marker, searched for as bytes anywhere in the file.
inline constexpr std::string_view flexibleShapeAttribute = "[FlexibleShapeInformation =";

// Whether bundle/"model.mil" can be read and holds the marker.
bool hasFlexibleShapeInformation(platform::files::FileSystem& files, const std::filesystem::path& bundle);

// The names, in ascending order, whose bundle exists in `repoDirectory` (as anything) and whose
// "model.mil" is unreadable, missing or lacks the marker. Absent bundles are not listed.
std::vector<std::string> existingBundlesRequiringMigration(platform::files::FileSystem& files,
                                                           const std::filesystem::path& repoDirectory,
                                                           const std::set<std::string>& modelNames);

} // namespace norvox::KokoroAneModelCompatibility
