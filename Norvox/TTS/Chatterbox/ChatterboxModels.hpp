#pragma once

#include "Norvox/Hub/DownloadProgress.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxTables.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxTokenizer.hpp"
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

// The loaded asset set of the multilingual Chatterbox engine: the four compiled models (T3
// prefill, stateful T3 decode, flow, HiFT vocoder), the tokenizer, the embedding tables and the
// default voice, all from the "chatterbox-multilingual" repository folder of the speech cache.
// `load` downloads what is missing and fetches the three auxiliary files (tables, voice,
// tokenizer) again once when they fail to load or to match each other, except offline or after
// a cancellation. Immutable once loaded; the models accept concurrent predictions, so one set
// may serve any number of threads.
struct ChatterboxModels {
    struct LoadOptions {
        // The cache root; none: "~/.cache/norvox/Models", made when missing.
        std::optional<std::filesystem::path> directory;
        ProgressHandler progressHandler; // handed to the hub during a download; optional
        platform::CancellationToken cancellation = platform::CancellationToken::none();
        // The hub the set is fetched through and whose file system holds the cache (null: the
        // standard hub); must outlive the load.
        const ModelHub* hub = nullptr;
    };

    std::shared_ptr<platform::coreml::MLModel> prefill; // "T3-Prefill-T256-M1024-fp16.mlmodelc"
    std::shared_ptr<platform::coreml::MLModel> decode;  // "T3-Decode-M1024-fp16-stateful.mlmodelc"
    std::shared_ptr<platform::coreml::MLModel> flow;    // "Flow-N500-fp16.mlmodelc"
    std::shared_ptr<platform::coreml::MLModel> vocoder; // "HiFT-T1000-fp16.mlmodelc"
    std::shared_ptr<const ChatterboxTokenizer> tokenizer;
    std::shared_ptr<const ChatterboxTables> tables;
    std::shared_ptr<const ChatterboxTables::Voice> voice;
    std::filesystem::path repoDir; // the repository folder the set came from

    // Finds or downloads the repository, loads the models on CPU and GPU, then the auxiliary
    // set with its one repair. Hub, registry, downloader and model errors pass through.
    static ChatterboxModels load(const LoadOptions& options);
    static ChatterboxModels load();
};

} // namespace norvox
