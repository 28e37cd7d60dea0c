#pragma once

#include "Norvox/Diarization/Offline/OfflineDiarizerModels.hpp"
#include "Norvox/Diarization/Signposter.hpp"

#include <functional>
#include <optional>

namespace norvox {

class ModelHub;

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
    // The hub the models load through, whose file system holds the cache folder the repair purges
    // and whose offline switch forbids that repair (null: the standard hub); must outlive the manager.
    const ModelHub* hub = nullptr;
};

} // namespace norvox
