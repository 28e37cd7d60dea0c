#pragma once

#include "platform/coreml/MLModelConfiguration.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace norvox {

// The default model configuration and the folder under which downloaded models live.
struct MLModelConfigurationUtils {
    // A new configuration with these compute units and low-precision GPU accumulation allowed.
    static std::shared_ptr<platform::coreml::MLModelConfiguration>
    defaultConfiguration(platform::coreml::MLComputeUnits computeUnits);

    // The models root, <application support>/Norvox/Models, or a repository's folder in it (the
    // repository's folder name, which may hold "/"). The folder is only named, not created.
    static std::filesystem::path defaultModelsDirectory(std::optional<std::string_view> repositoryFolderName = {});
};

} // namespace norvox
