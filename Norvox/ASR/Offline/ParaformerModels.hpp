#pragma once

#include "Norvox/ASR/Common/TokenVocabulary.hpp"
#include "Norvox/ASR/Offline/ParaformerPrecision.hpp"
#include "Norvox/Hub/ModelSetLoadOptions.hpp"
#include "platform/core/FileSystem.hpp"
#include "platform/coreml/MLModel.hpp"

#include <filesystem>
#include <memory>
#include <set>
#include <string>

namespace norvox {

// The four Paraformer models (preprocessor, encoder, CIF weights, decoder) and the vocabulary,
// and the static operations that find, download and load them in <models root>/
// "paraformer-large-zh". A value: copies share the loaded models, which accept concurrent
// predictions. The static operations keep no state and may run on any thread. Only
// downloadAndLoad repairs a broken cache (once).
struct ParaformerModels {
    std::shared_ptr<const platform::coreml::MLModel> preprocessor;
    std::shared_ptr<const platform::coreml::MLModel> encoder;
    std::shared_ptr<const platform::coreml::MLModel> cifAlphas;
    std::shared_ptr<const platform::coreml::MLModel> decoder;
    TokenVocabulary vocabulary;

    // Through the hub's load with repair: what is missing or incomplete is downloaded, a load
    // that fails (not cancelled, not a transient network fault) purges the folder and runs once more.
    static ParaformerModels downloadAndLoad(ParaformerPrecision precision, const ModelSetLoadOptions& options = {});
    // The repository folder; a complete folder is returned at once unless forced.
    static std::filesystem::path download(ParaformerPrecision precision, bool force = false,
                                          const ModelSetLoadOptions& options = {});
    // The preprocessor on the CPU only, the others on CPU and Neural Engine, then "vocab.json"
    // (an array or an object of pieces). A missing model throws ASRError::processingFailed
    // ("Paraformer model not found: <name>").
    static ParaformerModels load(const std::filesystem::path& folder, ParaformerPrecision precision,
                                 platform::files::FileSystem& files);
    // Whether none of the precision's five files is missing or incomplete (a bundle without
    // "coremldata.bin" or holding a ".partial" file).
    static bool modelsExist(const std::filesystem::path& folder, ParaformerPrecision precision,
                            platform::files::FileSystem& files);

private:
    static std::set<std::string> requiredFiles(ParaformerPrecision precision);
};

} // namespace norvox
