#pragma once

#include "Norvox/Hub/DownloadProgress.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/TTS/NeuTTS/NeuTtsBpeTokenizer.hpp"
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

// One loaded set of NeuTTS assets from the "neutts-2e" repository folder of the speech cache:
// the prefill, stateful decode and codec models, the tokenizer, and the folder (which holds the
// four speaker reference files). `load` downloads what is missing and fetches the speaker files
// itself. Immutable once loaded; the models accept concurrent predictions.
struct NeuTtsModels {
    struct LoadOptions {
        // The cache root, used as given; none: "~/.cache/norvox/Models", made when missing.
        std::optional<std::filesystem::path> directory;
        ProgressHandler progressHandler; // handed to the hub during a download; optional
        platform::CancellationToken cancellation = platform::CancellationToken::none();
        // The hub the set is fetched through and whose file system holds the cache (null: the
        // standard hub); must outlive the load.
        const ModelHub* hub = nullptr;
    };

    std::shared_ptr<platform::coreml::MLModel> prefill; // all compute units
    std::shared_ptr<platform::coreml::MLModel> decode;  // CPU and GPU
    std::shared_ptr<platform::coreml::MLModel> codec;   // CPU and Neural Engine
    std::shared_ptr<const NeuTtsBpeTokenizer> tokenizer;
    std::filesystem::path repoDir;
    const ModelHub* hub = nullptr; // the hub the set was loaded through, whose file system reads the speaker files

    // Hub, registry, downloader, model and tokenizer errors pass through; nothing is purged.
    static NeuTtsModels load(const LoadOptions& options);
    static NeuTtsModels load();
};

} // namespace norvox
