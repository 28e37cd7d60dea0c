#pragma once

#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/TTS/Common/TtsEngineLoggers.hpp"
#include "Norvox/TTS/Frontend/Common/G2PModel.hpp"
#include "Norvox/TTS/Frontend/Common/LexiconAssetCache.hpp"
#include "Norvox/TTS/Frontend/English/TextNormalizationGrammar.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneEnglishPhonemizer.hpp"
#include "Norvox/TTS/Morvelle/MorvelleConstants.hpp"
#include "Norvox/TTS/Morvelle/MorvelleModelStore.hpp"
#include "platform/core/CancellationToken.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace norvox {

// English text (or ready phonemes) to 24 kHz mono samples with the Morvelle models. Text is split
// into sentences, each normalised and phonemized by the Kokoro English front end (the lexicon,
// the neural G2P for words it lacks), cut into chunks of at most 510 scalars and spoken chunk by
// chunk, chunk k with seed + k, joined end to end. Nothing loads on demand: initialize() first.
// Thread safety: any thread may call any operation; the front end is guarded by the manager's
// lock and the store by its own, so two syntheses may run at once on shared models.
class MorvelleManager {
public:
    static constexpr std::int64_t sampleRate = MorvelleConstants::sampleRate;

    // `g2p` (the neural English G2P) must outlive the manager. Loads nothing.
    MorvelleManager(const ModelHub& hub, G2PModel& g2p, MorvelleVariant variant,
                    std::optional<std::filesystem::path> directory, platform::coreml::MLComputeUnits computeUnits);

    // Loads the store, then once fetches and loads the neural G2P (required) and fetches the
    // English lexicon (optional). Errors of the store, download and G2P load propagate.
    void initialize(const platform::CancellationToken& token = platform::CancellationToken::none());
    // True when the store holds both models.
    bool isAvailable() const;
    std::vector<float> synthesize(std::string_view text, float speed = MorvelleConstants::defaultSpeed,
                                  std::uint64_t noiseSeed = 0,
                                  const platform::CancellationToken& token = platform::CancellationToken::none());
    // Speaks a phoneme string as it stands: no front end, no symbol replacement.
    std::vector<float>
    synthesizePhonemes(std::string_view phonemes, float speed = MorvelleConstants::defaultSpeed,
                       std::uint64_t noiseSeed = 0,
                       const platform::CancellationToken& token = platform::CancellationToken::none());
    // The phonemes of the whole text in one piece (no sentence split, no chunking).
    std::string phonemes(std::string_view text,
                         const platform::CancellationToken& token = platform::CancellationToken::none());
    // Empties the store and drops the cached front end; the G2P stays prepared.
    void cleanup();

    // The sentences of `text`: a line break, or white space after ".", "!", "?" or "…", ends one;
    // each is trimmed of white space and empty ones are dropped.
    static std::vector<std::string> sentences(std::string_view text);

private:
    std::string textToPhonemes(std::string_view text, const platform::CancellationToken& token);
    std::shared_ptr<const KokoroAneEnglishPhonemizer> ensureEnglishPhonemizer(const platform::CancellationToken& token);
    std::vector<float> speak(const std::vector<std::string>& chunks, float speed, std::uint64_t noiseSeed,
                             const platform::CancellationToken& token) const;

    const ModelHub& hub_;
    G2PModel& g2p_;
    MorvelleModelStore store_; // guards itself
    const TextNormalizationGrammar grammar_;
    const AppLogger logger_ = TtsEngineLoggers::loggerFor("MorvelleManager");
    LexiconAssetCache englishLexiconCache_; // guards itself

    mutable std::mutex lock_;
    std::shared_ptr<const KokoroAneEnglishPhonemizer> englishPhonemizer_; // guarded by lock_
    bool englishFrontendReady_ = false;                                   // guarded by lock_
};

} // namespace norvox
