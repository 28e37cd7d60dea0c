#pragma once

#include "Norvox/Foundation/Tokenizer.hpp"
#include "Norvox/Hub/CanaryPrecision.hpp"
#include "Norvox/Hub/ModelSetLoadOptions.hpp"
#include "platform/core/FileSystem.hpp"
#include "platform/coreml/MLModel.hpp"

#include <filesystem>
#include <memory>

namespace norvox {

// The four Canary models (preprocessor, encoder, decoder, projection) and the vocabulary, and
// the static operations that find, download and load them in the repository folder
// <models root>/"canary-1b-v2". A value: copies share the loaded models, which accept
// concurrent predictions. The static operations keep no state and may run on any thread.
// There is no repair: a load that fails is thrown; a fresh copy comes from a forced download.
struct CanaryModels {
    std::shared_ptr<const platform::coreml::MLModel> preprocessor;
    std::shared_ptr<const platform::coreml::MLModel> encoder;
    std::shared_ptr<const platform::coreml::MLModel> decoder;
    std::shared_ptr<const platform::coreml::MLModel> projection;
    std::shared_ptr<const Tokenizer> tokenizer;

    // The repository folder. Not forced, a folder holding the precision's five files is
    // returned at once (logged, no request, no progress); forced, the folder is removed first
    // (a failure to remove is ignored). Otherwise the hub downloads the precision's files; its
    // errors pass through.
    static std::filesystem::path download(CanaryPrecision precision, bool force = false,
                                          const ModelSetLoadOptions& options = {});
    // Loads the set from the files directly inside `folder`: the preprocessor on the CPU only,
    // encoder and decoder on the precision's compute units, the projection on CPU and Neural
    // Engine, then "vocab.json". A missing model throws ASRError::processingFailed ("Canary
    // model not found: <name>"); compile, load and vocabulary errors pass through.
    static CanaryModels load(const std::filesystem::path& folder, CanaryPrecision precision,
                             platform::files::FileSystem& files);
    // Whether each of the precision's five files exists directly in `folder` (nothing is opened).
    static bool modelsExist(const std::filesystem::path& folder, CanaryPrecision precision,
                            platform::files::FileSystem& files);
    // download(precision, false), then load() from the folder it gives.
    static CanaryModels downloadAndLoad(CanaryPrecision precision, const ModelSetLoadOptions& options = {});
};

} // namespace norvox
