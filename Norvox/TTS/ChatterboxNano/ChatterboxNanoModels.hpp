#pragma once

#include "Norvox/Hub/ChatterboxNanoOutputCapacity.hpp"
#include "Norvox/Hub/DownloadProgress.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxTables.hpp"
#include "Norvox/TTS/ChatterboxNano/ChatterboxNanoTokenizer.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/core/FileSystem.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace platform::coreml {
class MLModel;
}

namespace norvox {

// The loaded asset set of Chatterbox Nano for one output capacity: prefill, stateful decode and
// the capacity's flow and vocoder, the tokenizer, the Nano tables and the default voice, from
// the "chatterbox-nano" repository folder of the speech cache. `load` downloads what is missing
// and fetches the five auxiliary files again once when they fail to load or to match (never
// offline, never after a cancellation). Immutable once loaded; safe to share between threads.
struct ChatterboxNanoModels {
    struct LoadOptions {
        std::optional<std::filesystem::path> directory; // cache root; none: "~/.cache/norvox/Models"
        ChatterboxNanoOutputCapacity capacity = ChatterboxNanoOutputCapacity::standard;
        ProgressHandler progressHandler; // handed to the hub during a download; optional
        platform::CancellationToken cancellation = platform::CancellationToken::none();
        // The hub the set is fetched through and whose file system holds the cache (null: the
        // standard hub); must outlive the load.
        const ModelHub* hub = nullptr;
    };

    std::shared_ptr<platform::coreml::MLModel> prefill;
    std::shared_ptr<platform::coreml::MLModel> decode;
    std::shared_ptr<platform::coreml::MLModel> flow;
    std::shared_ptr<platform::coreml::MLModel> vocoder;
    ChatterboxNanoOutputCapacity capacity = ChatterboxNanoOutputCapacity::standard;
    std::shared_ptr<const ChatterboxNanoTokenizer> tokenizer;
    std::shared_ptr<const ChatterboxTables::Nano> tables;
    std::shared_ptr<const ChatterboxTables::Voice> voice;
    std::filesystem::path repoDir;

    static ChatterboxNanoModels load(const LoadOptions& options);
};

} // namespace norvox
