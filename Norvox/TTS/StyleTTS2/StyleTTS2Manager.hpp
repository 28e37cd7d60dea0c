#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/ModelSetLoadOptions.hpp"
#include "Norvox/TTS/Common/TtsEngineComponents.hpp"
#include "Norvox/TTS/Frontend/Common/G2PModel.hpp"
#include "Norvox/TTS/Frontend/English/TextNormalizationGrammar.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2MelExtractor.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2Phonemizer.hpp"
#include "platform/coreml/MLComputeUnits.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace norvox {

class StyleTTS2ModelStore;
class StyleTTS2Synthesizer;

// The StyleTTS2 engine's entry point: English speech at 24 kHz in the voice of a reference
// recording. initialize() fetches and loads the stage models, the English front end's neural
// word model and its lexicon; the synthesize forms take text, IPA or token ids plus a reference
// recording (or its mel). Text whose phonemes exceed the largest token bucket is cut into
// phoneme chunks, synthesized one after another with the same seed and joined end to end.
// Thread safety: any number of syntheses may run at once over one loaded engine (each works on a
// snapshot of the components); initialize() and cleanup() are serialised with each other.
class StyleTTS2Manager {
public:
    struct Options {
        std::optional<std::filesystem::path> directory; // models root; none: the cache's
        platform::coreml::MLComputeUnits computeUnits = platform::coreml::MLComputeUnits::all;
        ModelSetLoadOptions download;  // progress, cancellation and file system of downloads and loads
        G2PModel* wordModel = nullptr; // none: G2PModel::shared()
        StyleTTS2Phonemizer::WordPhonemizer wordPhonemizer; // none: the word model's phonemize
        TextNormalizationGrammar grammar = TextNormalizationGrammar::library();
    };

    StyleTTS2Manager(); // the default Options
    explicit StyleTTS2Manager(Options options);
    ~StyleTTS2Manager();
    StyleTTS2Manager(const StyleTTS2Manager&) = delete;
    StyleTTS2Manager& operator=(const StyleTTS2Manager&) = delete;

    // A manager over `cacheDirectory`, initialised; its errors pass through.
    static std::unique_ptr<StyleTTS2Manager>
    downloadAndCreate(std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
                      platform::coreml::MLComputeUnits computeUnits = platform::coreml::MLComputeUnits::all);

    bool isAvailable() const;
    // Loads everything unless already loaded. Throws StyleTTS2Error (downloads and bundles) and
    // the word model's load error; a lexicon that cannot be read only logs a warning.
    void initialize();

    std::vector<float> synthesize(std::string_view text, const std::filesystem::path& referenceAudioURL,
                                  float alpha = 0.3f, float beta = 0.7f, std::uint64_t noiseSeed = 0) const;
    // IPA in the StyleTTS2 symbol set, encoded with the pad and synthesized as one utterance.
    std::vector<float> synthesizeIpa(std::string_view ipa, const std::filesystem::path& referenceAudioURL,
                                     float alpha = 0.3f, float beta = 0.7f, std::uint64_t noiseSeed = 0) const;
    // Token ids as given (no pad added).
    std::vector<float> synthesizeTokenIds(std::span<const std::int32_t> tokenIds,
                                          const std::filesystem::path& referenceAudioURL, float alpha = 0.3f,
                                          float beta = 0.7f, std::uint64_t noiseSeed = 0) const;
    std::vector<float> synthesizeTokenIds(std::span<const std::int32_t> tokenIds, std::span<const float> referenceMel,
                                          std::int64_t referenceMelFrames, float alpha = 0.3f, float beta = 0.7f,
                                          std::uint64_t noiseSeed = 0) const;

    // The mel of a reference recording, for reuse with the last synthesizeTokenIds form.
    // Throws unsupportedReferenceAudio for a file that cannot be read, notInitialized before
    // initialize().
    StyleTTS2MelExtractor::Mel referenceMel(const std::filesystem::path& url) const;

    // Releases the models and every component; initialize() may run again.
    void cleanup();

private:
    struct Components {
        std::shared_ptr<StyleTTS2ModelStore> store;
        std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
        std::shared_ptr<const StyleTTS2MelExtractor> melExtractor;
        std::shared_ptr<const StyleTTS2Synthesizer> synthesizer;
    };

    std::shared_ptr<const Components> components() const; // notInitialized when absent
    StyleTTS2Phonemizer makePhonemizer(StyleTTS2Phonemizer::Lexicon lower,
                                       StyleTTS2Phonemizer::Lexicon caseSensitive) const;
    // The reference's mel with at least one frame.
    static StyleTTS2MelExtractor::Mel usableMel(const Components& components, const std::filesystem::path& url);
    static StyleTTS2MelExtractor::Mel computeMel(const Components& components, const std::filesystem::path& url);

    AppLogger logger_;
    Options options_;
    G2PModel& wordModel_;
    std::mutex lifecycleLock_; // serialises initialize() and cleanup()
    TtsEngineComponents<Components> components_;
};

} // namespace norvox
