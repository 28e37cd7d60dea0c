#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/TTS/Common/TtsEngineLoggers.hpp"
#include "Norvox/TTS/Frontend/Common/LexiconAssetCache.hpp"
#include "Norvox/TTS/Frontend/English/TextNormalizationGrammar.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneEnglishPhonemizer.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneModelStore.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvox {

class G2PModel;

// The front door of the Kokoro engine for one language variant: text, or a ready phoneme
// string, becomes 24 kHz mono samples or the bytes of a WAV file. Text goes through the
// variant's front end (the English normalizer and phonemizer, or written-to-spoken
// normalization and the Mandarin, Japanese, Spanish or French converter), is cut into chunks of
// at most 510 scalars and run chunk by chunk through the store's chain.
// Thread safety: every member may be called from any thread. A short lock guards the default
// voice and the English front-end state; it is never held across a store, front-end or
// downloader call, so two syntheses on one manager interleave their chunks without sharing results.
class KokoroAneManager {
public:
    struct Options {
        KokoroAneVariant variant = KokoroAneVariant::english;         // language
        std::optional<std::string> defaultVoice;                      // default: the variant's
        std::optional<std::filesystem::path> directory;               // models folder of a built store
        KokoroAneComputeUnits computeUnits = KokoroAneComputeUnits{}; // per stage, of a built store
        KokoroAneVersion version = KokoroAneVersion::legacy;          // chain of a built store
    };
    // The normalized text (none when the input was taken as phonemes) and its phonemes.
    struct Frontend {
        std::optional<std::string> normalizedText;
        std::string phonemes;
    };

    // Builds a store from the options unless `store` is given (then the store's settings hold).
    // Everything is fetched and read through the hub of the store's coordinator. `coordinator`,
    // `g2p` (the neural English fallback) and `grammar` must outlive the manager.
    KokoroAneManager(const Options& options, const KokoroAneModelCacheMigrationCoordinator& coordinator, G2PModel& g2p,
                     std::shared_ptr<KokoroAneModelStore> store = nullptr,
                     TextNormalizationGrammar grammar = TextNormalizationGrammar::library());

    // Loads the models, warms the variant's front end and loads the named voices, in order.
    void initialize(const std::vector<std::string>& preloadVoices = {},
                    const platform::CancellationToken& token = platform::CancellationToken::none());
    bool isAvailable() const;
    void setDefaultVoice(std::string voice);
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
    // Overrides word -> phoneme string for every English phonemizer built from now on.
    void setEnglishCustomLexicon(KokoroAneEnglishPhonemizer::CustomLexicon lexicon);
    // Drops what the store loaded and the cached English phonemizer.
    void cleanup();

    // WAV bytes (16-bit mono at the result's rate); encoder failures are audioConversionFailed.
    std::vector<std::uint8_t>
    synthesize(std::string_view text, const std::optional<std::string>& voice = std::nullopt, float speed = 1,
               const platform::CancellationToken& token = platform::CancellationToken::none());
    // The result with the normalized text and the whole phoneme string; the token is checked
    // before each chunk of a text of several chunks.
    KokoroAneSynthesisResult
    synthesizeDetailed(std::string_view text, const std::optional<std::string>& voice = std::nullopt, float speed = 1,
                       const platform::CancellationToken& token = platform::CancellationToken::none());
    // One chain run on the phonemes, not chunked: more than 510 scalars is phonemeSequenceTooLong.
    std::vector<std::uint8_t>
    synthesizeFromPhonemes(std::string_view phonemes, const std::optional<std::string>& voice = std::nullopt,
                           float speed = 1,
                           const platform::CancellationToken& token = platform::CancellationToken::none());
    KokoroAneSynthesisResult
    synthesizeFromPhonemesDetailed(std::string_view phonemes, const std::optional<std::string>& voice = std::nullopt,
                                   float speed = 1,
                                   const platform::CancellationToken& token = platform::CancellationToken::none());
    std::string phonemes(std::string_view text,
                         const platform::CancellationToken& token = platform::CancellationToken::none());

    // The variant's front end on the text.
    Frontend resolveFrontend(std::string_view text,
                             const platform::CancellationToken& token = platform::CancellationToken::none());
    // The English phonemes of the text whatever the variant, after prepareEnglishFrontend().
    std::string englishPhonemes(std::string_view text,
                                const platform::CancellationToken& token = platform::CancellationToken::none());
    // Fetches the neural G2P's files, loads it and fetches the English lexicon, once.
    void prepareEnglishFrontend(const platform::CancellationToken& token = platform::CancellationToken::none());

    // Whether every scalar is printable ASCII other than a digit, Latin, IPA, a combining mark or
    // general punctuation: a Japanese-variant text of ready phonemes.
    static bool looksLikePrecomputedJapaneseIPA(std::string_view text);

    KokoroAneModelStore& store() { return *store_; }

private:
    KokoroAneSynthesisResult runChain(const std::string& phonemes, std::optional<std::string> normalizedText,
                                      const std::optional<std::string>& voice, float speed,
                                      const platform::CancellationToken& token);
    std::vector<std::uint8_t> wav(const KokoroAneSynthesisResult& result) const;
    std::string english(std::string_view text, const platform::CancellationToken& token);
    std::shared_ptr<const KokoroAneEnglishPhonemizer> ensureEnglishPhonemizer(const platform::CancellationToken& token);
    std::string normalized(std::string_view text, const std::string& languageCode) const;

    const KokoroAneVariant variant_;
    G2PModel& g2p_;
    const std::shared_ptr<KokoroAneModelStore> store_;
    const TextNormalizationGrammar grammar_;
    const AppLogger logger_ = TtsEngineLoggers::loggerFor("KokoroAneManager");
    LexiconAssetCache englishLexiconCache_; // guards itself

    mutable std::mutex lock_;
    std::string defaultVoice_;                                            // guarded by lock_
    std::shared_ptr<const KokoroAneEnglishPhonemizer> englishPhonemizer_; // guarded by lock_
    KokoroAneEnglishPhonemizer::CustomLexicon englishCustomLexicon_;      // guarded by lock_
    bool englishFrontendReady_ = false;                                   // guarded by lock_
};

} // namespace norvox
