#pragma once

#include "platform/core/FileSystem.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace norvox {

// Loads the model `baseName` of a model-set folder: "<baseName>.mlmodelc" when present, else
// "<baseName>.mlpackage" compiled into a temporary bundle that is removed again once loaded (so
// a package is compiled on every load). Gives null when the folder holds neither form, for the
// caller to report in its own words; compile and load errors of the runtime pass through.
std::shared_ptr<const platform::coreml::MLModel>
loadCompiledOrPackage(const std::filesystem::path& folder, const std::string& baseName,
                      const platform::coreml::MLModelConfiguration& configuration, platform::files::FileSystem& files);

// A configuration with only its compute units set.
platform::coreml::MLModelConfiguration configurationWithUnits(platform::coreml::MLComputeUnits units);

} // namespace norvox
