#pragma once

#include "Norvox/ASR/Offline/SenseVoiceEncoderPrecision.hpp"
#include "Norvox/Hub/ModelSetLoadOptions.hpp"
#include "Norvox/Vocabulary/CtcVocabulary.hpp"
#include "platform/core/FileSystem.hpp"
#include "platform/coreml/MLModel.hpp"

#include <filesystem>
#include <memory>
#include <set>
#include <string>

namespace norvox {

// The SenseVoice preprocessor and encoder and the vocabulary, and the static operations that
// find, download and load them in <models root>/"sensevoice-small". A value: copies share the
// loaded models, which accept concurrent predictions. The static operations keep no state and
// may run on any thread. Only downloadAndLoad repairs a broken cache (once).
struct SenseVoiceModels {
    std::shared_ptr<const platform::coreml::MLModel> preprocessor;
    std::shared_ptr<const platform::coreml::MLModel> encoder;
    CtcVocabulary vocabulary;

    static SenseVoiceModels downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                            const ModelSetLoadOptions& options = {});
    static std::filesystem::path download(SenseVoiceEncoderPrecision precision, bool force = false,
                                          const ModelSetLoadOptions& options = {});
    // The preprocessor on the CPU only, the encoder on the precision's units, then "vocab.json"
    // (an array or an object of pieces). A missing model throws ASRError::processingFailed
    // ("SenseVoice model not found: <name>").
    static SenseVoiceModels load(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision,
                                 platform::files::FileSystem& files);
    // Whether none of the precision's three files is missing or incomplete.
    static bool modelsExist(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision,
                            platform::files::FileSystem& files);

private:
    static std::set<std::string> requiredFiles(SenseVoiceEncoderPrecision precision);
};

} // namespace norvox
