#pragma once

#include "Norvox/Hub/ModelBundleLoading.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace norvox {

// loadCompiledOrPackage, with a folder holding neither form refused as
// ASRError::processingFailed(`notFoundText` + baseName), e.g. "Canary model not found: Projection".
std::shared_ptr<const platform::coreml::MLModel>
loadModelByBaseName(const std::filesystem::path& folder, const std::string& baseName,
                    const platform::coreml::MLModelConfiguration& configuration, const std::string& notFoundText,
                    platform::files::FileSystem& files);

} // namespace norvox
