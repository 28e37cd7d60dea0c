/*
 * Builds a fresh configuration for each call, so changing one result leaves the others alone, and
 * joins the models path from its parts.
 */
#include "Norvox/Foundation/MLArray/MLModelConfigurationUtils.hpp"

#include "platform/core/Paths.hpp"

namespace norvox {

std::shared_ptr<platform::coreml::MLModelConfiguration>
MLModelConfigurationUtils::defaultConfiguration(platform::coreml::MLComputeUnits computeUnits) {
    auto configuration = std::make_shared<platform::coreml::MLModelConfiguration>();
    configuration->setAllowLowPrecisionAccumulationOnGPU(true);
    configuration->setComputeUnits(computeUnits);
    return configuration;
}

std::filesystem::path
MLModelConfigurationUtils::defaultModelsDirectory(std::optional<std::string_view> repositoryFolderName) {
    auto root = platform::paths::applicationSupportDirectory() / "Norvox" / "Models";
    // The name has to be relative: "a/b" gives Norvox/Models/a/b, while /= with an absolute path
    // would replace the root.
    if (repositoryFolderName) root /= *repositoryFolderName;
    return root;
}

} // namespace norvox
