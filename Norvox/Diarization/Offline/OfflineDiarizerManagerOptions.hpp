#pragma once

#include "Norvox/Diarization/Offline/OfflineDiarizerModels.hpp"
#include "Norvox/Diarization/Signposter.hpp"
#include "platform/core/FileSystem.hpp"

#include <functional>
#include <optional>

namespace norvox {

// What an OfflineDiarizerManager is given besides its settings.
struct OfflineDiarizerManagerOptions {
    using ModelLoader = std::function<OfflineDiarizerModels(const OfflineDiarizerModelsLoadOptions&)>;

    // Loads the model set; OfflineDiarizerModels::load from the hub by default.
    ModelLoader loadModels = [](const OfflineDiarizerModelsLoadOptions& options) {
        return OfflineDiarizerModels::load(options);
    };
    // The major version of a host whose runtime has the known CPU-path crash (14) gets a warning
    // when models are installed; none (this platform) never does.
    std::optional<int> operatingSystemMajorVersion{};
    // Marks the intervals of the segmentation stage; marks nothing by default.
    Signposter signposter{};
    // Where the diarizer's cache folder is purged; must outlive the manager.
    std::reference_wrapper<platform::files::FileSystem> fileSystem = platform::files::FileSystem::standard();
};

} // namespace norvox
