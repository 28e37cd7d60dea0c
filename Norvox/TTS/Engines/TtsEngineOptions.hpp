#pragma once

#include "Norvox/Hub/ModelSetLoadOptions.hpp"
#include "platform/coreml/MLComputeUnits.hpp"

#include <filesystem>
#include <optional>

namespace norvox {

class G2PModel;

// How makeTtsEngine makes an engine: where its models live, where they run and how they are
// fetched. Every field has the engine's own default when unset.
struct TtsEngineOptions {
    std::optional<std::filesystem::path> directory;               // models root; none: the cache's
    std::optional<platform::coreml::MLComputeUnits> computeUnits; // none: each engine's own choice
    ModelSetLoadOptions download;                                 // progress, cancellation and file system
    G2PModel* wordModel = nullptr; // the English word model, outliving the engine; none: the shared one
};

} // namespace norvox
