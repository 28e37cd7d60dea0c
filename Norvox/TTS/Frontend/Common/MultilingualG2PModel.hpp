#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/TTS/Common/TtsEngineLoggers.hpp"
#include "Norvox/TTS/Frontend/Common/MultilingualG2PLanguage.hpp"
#include "platform/core/FileSystem.hpp"

#include <cstdint>
#include <filesystem>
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

// Phonemes of one word in one of nine languages from a byte-level encoder-decoder network:
// the UTF-8 bytes of the word behind a language prefix go in as ids (byte + 3), the decoder runs
// greedily on its whole sequence at every step (it keeps no cache), and the bytes it generates
// read back as the phoneme characters. The two bundles, "MultilingualG2PEncoder.mlmodelc" and
// "MultilingualG2PDecoder.mlmodelc", are read from the speech-synthesis cache's
// "Models/kokoro" folder; nothing is downloaded here. With the environment variable CI set, a
// load failure is logged and gives no phonemes instead of an error.
// Thread safety: every call takes the one lock for its whole run, so words are decoded one after
// another; the models, once loaded, stay for the object's life.
class MultilingualG2PModel {
public:
    static constexpr std::int32_t padTokenId = 0; // also the decoder's start token
    static constexpr std::int32_t eosTokenId = 1; // ends the generated sequence
    static constexpr std::int32_t byteOffset = 3; // token id = byte value + 3
    static constexpr int maxDecodeSteps = 128;

    explicit MultilingualG2PModel(platform::files::FileSystem& files);
    MultilingualG2PModel(const MultilingualG2PModel&) = delete;
    MultilingualG2PModel& operator=(const MultilingualG2PModel&) = delete;

    // One text per phoneme character (blanks dropped), or none when the decoder ends at once,
    // yields invalid UTF-8 or nothing, or (CI set) the models cannot be loaded. Throws
    // MultilingualG2PError, the cache root's error or the model runtime's error.
    std::optional<std::vector<std::string>> phonemize(const std::string& word, MultilingualG2PLanguage language);
    // Loads whatever model is not loaded yet; throws as phonemize does, CI or not.
    void ensureModelsAvailable();

private:
    void loadModels(); // lock_ held
    std::vector<std::int32_t> decode(const std::shared_ptr<platform::coreml::MLMultiArray>& hiddenStates,
                                     const std::shared_ptr<platform::coreml::MLMultiArray>& attentionMask) const;

    platform::files::FileSystem& files_;
    AppLogger logger_ = TtsEngineLoggers::loggerFor("MultilingualG2PModel");
    std::mutex lock_;
    std::shared_ptr<platform::coreml::MLModel> encoder_; // guarded by lock_
    std::shared_ptr<platform::coreml::MLModel> decoder_; // guarded by lock_
};

} // namespace norvox
