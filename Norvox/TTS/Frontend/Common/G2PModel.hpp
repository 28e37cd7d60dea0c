#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/TTS/Common/TtsEngineLoggers.hpp"
#include "Norvox/TTS/Frontend/Common/G2PVocabulary.hpp"
#include "platform/core/FileSystem.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::coreml {
class MLModel;
class MLMultiArray;
} // namespace platform::coreml

namespace norvox {

// Phoneme tokens of one English word from a small encoder-decoder network, for words an
// engine's lexicon lacks. The characters of the word go in as vocabulary ids between the start
// and end ids; the decoder runs greedily on its whole sequence at every step (no cache), at
// most 64 steps. Reads "g2p_vocab.json", "G2PEncoder.mlmodelc" and "G2PDecoder.mlmodelc" from
// the speech-synthesis cache's "Models/kokoro" folder; nothing is downloaded here. With the
// environment variable CI set, a load failure is logged and gives no phonemes instead.
// Thread safety: every call takes the one lock for its whole run; what is loaded stays.
class G2PModel {
public:
    static constexpr int maxDecodeSteps = 64;

    // The process-wide instance on the standard hub's file system, made on first use and never
    // released.
    static G2PModel& shared();

    explicit G2PModel(platform::files::FileSystem& files);
    G2PModel(const G2PModel&) = delete;
    G2PModel& operator=(const G2PModel&) = delete;

    // The phoneme tokens of `word` (used as written), or none when nothing but special or
    // unmapped ids was decoded, or (CI set) the files cannot be loaded. Throws G2PModelError,
    // the cache root's, the file layer's, the JSON parser's or the model runtime's error.
    std::optional<std::vector<std::string>> phonemize(const std::string& word);
    // Loads the vocabulary and the models unless all three are loaded; throws as phonemize does,
    // CI or not. A failed load is retried in full, vocabulary included, on the next call.
    void ensureModelsAvailable();

private:
    void load(); // lock_ held
    std::vector<std::int32_t> decode(const std::shared_ptr<platform::coreml::MLMultiArray>& hiddenStates) const;

    platform::files::FileSystem& files_;
    AppLogger logger_{std::string(TtsEngineLoggers::ttsSubsystem), "G2PModel"};
    std::mutex lock_;
    std::optional<G2PVocabulary> vocabulary_;            // guarded by lock_
    std::shared_ptr<platform::coreml::MLModel> encoder_; // guarded by lock_
    std::shared_ptr<platform::coreml::MLModel> decoder_; // guarded by lock_
};

} // namespace norvox
