#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/ModelSetLoadOptions.hpp"
#include "Norvox/TTS/Common/TtsEngineComponents.hpp"
#include "Norvox/TTS/Frontend/Common/G2PModel.hpp"
#include "Norvox/TTS/Frontend/English/TextNormalizationGrammar.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2Phonemizer.hpp"
#include "Norvox/TTS/Tessary/TessaryConstants.hpp"
#include "Norvox/TTS/Tessary/TessaryVariant.hpp"
#include "platform/coreml/MLComputeUnits.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace norvox {

class TessaryModelStore;
class TessarySynthesizer;

// The Tessary engine's entry point for one variant: English text (through the StyleTTS2 English
// phonemizer) or IPA to 24 kHz samples. IPA is cut into chunks of at most 240 characters, each
// synthesized with its own seed (noiseSeed + chunk index, wrapping) and joined with a pause chosen
// by the punctuation that ends the previous chunk. A front end that cannot load leaves IPA
// synthesis working. Thread safety: syntheses may run at once over one loaded engine (each on a
// snapshot of the components); initialize() and cleanup() are serialised with each other.
class TessaryManager {
public:
    struct Options {
        TessaryVariant variant = TessaryVariant::micro;
        std::optional<std::filesystem::path> directory; // models root; none: the cache's
        platform::coreml::MLComputeUnits computeUnits = platform::coreml::MLComputeUnits::all;
        ModelSetLoadOptions download; // progress, cancellation and file system of downloads and loads
        float noiseScale = TessaryConstants::defaultNoiseScale; // scale of the sampling noise
        float speed = TessaryConstants::defaultSpeed;           // durations are divided by it
        G2PModel* wordModel = nullptr;                          // none: G2PModel::shared()
        StyleTTS2Phonemizer::WordPhonemizer wordPhonemizer;     // none: the word model's phonemize
        TextNormalizationGrammar grammar = TextNormalizationGrammar::library();
    };

    static constexpr std::int64_t sampleRate = TessaryConstants::sampleRate;

    explicit TessaryManager(Options options);
    ~TessaryManager();
    TessaryManager(const TessaryManager&) = delete;
    TessaryManager& operator=(const TessaryManager&) = delete;

    static std::unique_ptr<TessaryManager>
    downloadAndCreate(TessaryVariant variant, std::optional<std::filesystem::path> directory = std::nullopt,
                      platform::coreml::MLComputeUnits computeUnits = platform::coreml::MLComputeUnits::all);

    // True once the models loaded, while the front end may still be loading.
    bool isAvailable() const;
    // Loads the models (their errors pass through), then the front end (its failures are logged).
    void initialize();

    // Throws TessaryError: notInitialized (also while the front end loads), phonemizationFailed,
    // and those of synthesizeIpa.
    std::vector<float> synthesize(std::string_view text, std::uint64_t noiseSeed = 0) const;
    // Throws TessaryError: notInitialized, inputProcessingFailed for IPA with nothing to speak, and
    // the synthesizer's errors.
    std::vector<float> synthesizeIpa(std::string_view ipa, std::uint64_t noiseSeed = 0) const;

    void cleanup();

    // The silence after a chunk, by its last character once spaces and tabs are trimmed.
    static std::size_t pauseSamples(std::string_view chunk);

private:
    struct Components {
        std::shared_ptr<TessaryModelStore> store;
        std::shared_ptr<const TessarySynthesizer> synthesizer;
        std::shared_ptr<const StyleTTS2Phonemizer> phonemizer; // none while the front end loads
    };

    std::shared_ptr<const Components> components() const; // notInitialized when absent
    StyleTTS2Phonemizer loadFrontEnd() const;
    StyleTTS2Phonemizer makePhonemizer(StyleTTS2Phonemizer::Lexicon lower,
                                       StyleTTS2Phonemizer::Lexicon caseSensitive) const;

    AppLogger logger_;
    Options options_;
    G2PModel& wordModel_;
    std::mutex lifecycleLock_; // serialises initialize() and cleanup()
    TtsEngineComponents<Components> components_;
};

} // namespace norvox
