#pragma once

#include "Norvox/Hub/DownloadProgress.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/coreml/MLComputeUnits.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace norvox {

class ModelHub;

// The optional arguments of SortformerModels::loadFromHub.
struct SortformerHubLoadOptions {
    std::optional<std::filesystem::path> cacheDirectory{};          // models root; absent: the package's
    std::optional<platform::coreml::MLComputeUnits> computeUnits{}; // absent: recommendedComputeUnits
    ProgressHandler progressHandler{};                              // optional; called from any thread
    platform::CancellationToken cancellation = platform::CancellationToken::none();
    std::optional<std::uint64_t> physicalMemoryBytes{}; // for the compute-unit rule (bytes); absent: this machine's
    const ModelHub* hub = nullptr;                      // where the models are cached; null: ModelHub::standard()
};

} // namespace norvox
