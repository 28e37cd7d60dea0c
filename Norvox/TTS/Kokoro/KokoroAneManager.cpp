/*
 * Runs synthesis for one manager: text becomes phonemes through resolveFrontend, PhonemeChunker
 * cuts them to the length limit, and runChain turns each piece into samples that are joined into
 * one result. Ready phonemes skip the first two steps and go straight to runChain. The store
 * supplies the models, vocabulary and voices, and runChain asks it to load on every run, so
 * initialize is a way to warm up early. The WAV variants wrap the detailed ones and add just the
 * encoding.
 */
#include "Norvox/TTS/Kokoro/KokoroAneManager.hpp"

#include "Norvox/Foundation/Audio/AudioWAV.hpp"
#include "Norvox/TTS/Frontend/Common/KokoroAneConstants.hpp"
#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "Norvox/TTS/Frontend/Common/PhonemeChunker.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneResourceDownloader.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneSynthesizer.hpp"
#include "platform/core/OperatingSystemVersion.hpp"
#include "platform/core/Unicode.hpp"

namespace norvox {
namespace {

constexpr std::int64_t maxPhonemeLength = 510; // scalars per chunk and per encoding

// The folder, compute units and version in the options matter here alone; a store handed to the
// constructor keeps its own.
std::shared_ptr<KokoroAneModelStore> storeFor(const KokoroAneManager::Options& options,
                                              const KokoroAneModelCacheMigrationCoordinator& coordinator) {
    return std::make_shared<KokoroAneModelStore>(
        KokoroAneModelStore::Options{options.directory, options.computeUnits, options.variant, options.version},
        coordinator);
}

} // namespace

// Members are initialized in the order the class declares them, so store_ must stay declared ahead
// of englishLexiconCache_, which takes its file system from the store's hub. The variant and
// default voice come from the options even when a store is passed in, so those options should name
// the variant that store was made for.
KokoroAneManager::KokoroAneManager(const Options& options, const KokoroAneModelCacheMigrationCoordinator& coordinator,
                                   G2PModel& g2p, std::shared_ptr<KokoroAneModelStore> store,
                                   TextNormalizationGrammar grammar)
    : variant_(options.variant), g2p_(g2p), store_(store ? std::move(store) : storeFor(options, coordinator)),
      grammar_(grammar), englishLexiconCache_(store_->hub().fileSystem()),
      defaultVoice_(options.defaultVoice.value_or(std::string(defaultVoice(options.variant)))) {}

void KokoroAneManager::initialize(const std::vector<std::string>& preloadVoices,
                                  const platform::CancellationToken& token) {
    const auto system = platform::OperatingSystemVersion::current();
    // The warning is all that happens on 26.4 and 26.5; loading goes on as usual.
    if (system.majorVersion == 26 && (system.minorVersion == 4 || system.minorVersion == 5))
        logger_.warning("This OS build has a known Apple BNNS bug that can intermittently crash Kokoro synthesis "
                        "(EXC_BAD_ACCESS in libBNNS) regardless of compute-unit routing. macOS 26.6 fixes it; on "
                        "iOS the 26.6 line still crashes.");
    store_->loadIfNeeded();
    // Mandarin and Japanese fall to the default and warm nothing here: resolveFrontend asks the
    // store for their pipelines when text arrives.
    switch (variant_) {
    case KokoroAneVariant::english: prepareEnglishFrontend(token); break;
    case KokoroAneVariant::spanish: (void)store_->spanishLexicon(token); break;
    case KokoroAneVariant::french:
        store_->frenchG2PPipeline(token);
        KokoroAneResourceDownloader::ensureMultilingualG2PAssets(store_->hub(), std::nullopt, {}, token);
        break;
    default: break;
    }
    // No exception is caught here, so a voice that fails to load ends initialize and the names
    // after it aren't tried, though the models above are already loaded.
    for (const auto& voice : preloadVoices)
        store_->voicePack(voice, token);
}

bool KokoroAneManager::isAvailable() const { return store_->isLoaded(); }

void KokoroAneManager::setDefaultVoice(std::string voice) {
    // runChain reads the name under the same lock when the caller gives no voice.
    std::lock_guard guard(lock_);
    defaultVoice_ = std::move(voice);
}

void KokoroAneManager::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    store_->setMandarinCustomLexicon(std::move(lexicon));
}

// The custom lexicon and englishFrontendReady_ survive a cleanup: the next phonemizer is built
// with the same overrides, and prepareEnglishFrontend still returns at once. A call already using
// the old phonemizer holds its own reference to it.
void KokoroAneManager::cleanup() {
    store_->cleanup();
    std::lock_guard guard(lock_);
    englishPhonemizer_.reset();
}

std::vector<std::uint8_t> KokoroAneManager::synthesize(std::string_view text, const std::optional<std::string>& voice,
                                                       float speed, const platform::CancellationToken& token) {
    return wav(synthesizeDetailed(text, voice, speed, token));
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeDetailed(std::string_view text,
                                                              const std::optional<std::string>& voice, float speed,
                                                              const platform::CancellationToken& token) {
    auto frontend = resolveFrontend(text, token);
    // The limit counts scalars, so a string of 1,200 needs at least three chunks.
    const auto chunks =
        PhonemeChunker::chunk(frontend.phonemes, maxPhonemeLength, PhonemeChunker::defaultBoundaryPunctuation(), true);
    // With one chunk or none, the uncut phoneme string is run and the result carries the
    // normalized text directly.
    if (chunks.size() < 2) return runChain(frontend.phonemes, frontend.normalizedText, voice, speed, token);
    std::vector<KokoroAneSynthesisResult> results;
    results.reserve(chunks.size());
    for (const auto& chunk : chunks) {
        token.throwIfCancelled();
        // A chunk has no normalized text of its own, so none is passed; the whole text is set on
        // the joined result.
        results.push_back(runChain(chunk, std::nullopt, voice, speed, token));
    }
    auto joined = KokoroAneSynthesisResult::concatenating(results);
    // These two fields are overwritten with the full strings, so the caller sees the phonemes as
    // the front end made them, not as pieces put back together.
    joined.normalizedText = std::move(frontend.normalizedText);
    joined.phonemes = std::move(frontend.phonemes);
    return joined;
}

std::vector<std::uint8_t> KokoroAneManager::synthesizeFromPhonemes(std::string_view phonemes,
                                                                   const std::optional<std::string>& voice, float speed,
                                                                   const platform::CancellationToken& token) {
    return wav(synthesizeFromPhonemesDetailed(phonemes, voice, speed, token));
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeFromPhonemesDetailed(std::string_view phonemes,
                                                                          const std::optional<std::string>& voice,
                                                                          float speed,
                                                                          const platform::CancellationToken& token) {
    return runChain(std::string(phonemes), std::nullopt, voice, speed, token);
}

std::string KokoroAneManager::phonemes(std::string_view text, const platform::CancellationToken& token) {
    return resolveFrontend(text, token).phonemes;
}

KokoroAneSynthesisResult KokoroAneManager::runChain(const std::string& phonemes,
                                                    std::optional<std::string> normalizedText,
                                                    const std::optional<std::string>& voice, float speed,
                                                    const platform::CancellationToken& token) {
    // Phoneme input reaches this point without any earlier load, and the vocabulary is needed
    // next.
    store_->loadIfNeeded();
    const auto vocab = store_->vocabulary();
    std::string voiceName;
    if (voice) {
        voiceName = *voice;
    } else {
        // The name is copied in this short scope so that the lock is released before the store
        // loads the voice.
        std::lock_guard guard(lock_);
        voiceName = defaultVoice_;
    }
    const auto pack = store_->voicePack(voiceName, token);
    const auto inputIds = vocab->encode(phonemes);
    // The style is picked by the number of scalars in the phoneme string, not by its bytes or by
    // the size of inputIds: "həlˈO" counts as 5 although it takes 7 bytes in UTF-8.
    const auto style = pack->slice(platform::unicode::codePointCount(phonemes));
    // Version v3 runs inside the store, while the other path hands the store to the synthesizer;
    // both receive the same ids, style halves and speed.
    auto result =
        store_->version() == KokoroAneVersion::v3
            ? store_->synthesizeV3(inputIds, style.styleS, style.styleTimbre, speed, token)
            : KokoroAneSynthesizer::synthesize(inputIds, style.styleS, style.styleTimbre, speed, *store_, token);
    result.normalizedText = std::move(normalizedText);
    result.phonemes = phonemes;
    return result;
}

std::vector<std::uint8_t> KokoroAneManager::wav(const KokoroAneSynthesisResult& result) const {
    // The callers finish synthesis before calling this, so its own errors keep their type and just
    // encoding failures become audioConversionFailed.
    try {
        return AudioWAV::data(result.samples, static_cast<double>(result.sampleRate), false);
    } catch (const std::exception& error) {
        throw KokoroAneError::audioConversionFailed(error.what());
    }
}

} // namespace norvox
