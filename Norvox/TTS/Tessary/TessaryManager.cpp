/*
 * Turns English text or IPA into one run of samples and manages the life of the engine behind it.
 * initialize() publishes the components twice, first with the models alone and then with the
 * phonemizer, and cleanup() withdraws them. synthesize() converts text to IPA and hands it to
 * synthesizeIpa(), which maps each chunk to identifiers, runs the synthesizer and joins the
 * results with pauses. Both work on shared snapshots of the components and throw notInitialized
 * when there are none.
 */
#include "Norvox/TTS/Tessary/TessaryManager.hpp"
#include "Norvox/TTS/Common/TtsEngineLoggers.hpp"

#include "Norvox/TTS/Frontend/Common/LexiconAssetCache.hpp"
#include "Norvox/TTS/Frontend/Common/PhonemeChunker.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2ResourceDownloader.hpp"
#include "Norvox/TTS/Tessary/TessaryError.hpp"
#include "Norvox/TTS/Tessary/TessaryModelStore.hpp"
#include "Norvox/TTS/Tessary/TessarySymbols.hpp"
#include "Norvox/TTS/Tessary/TessarySynthesizer.hpp"
#include "platform/core/Unicode.hpp"

#include <map>

namespace norvox {
namespace {

using platform::coreml::MLComputeUnits;

// The table's scalars as one-scalar strings, the form LexiconAssetCache takes; a scalar listed
// twice in the table is in the set once.
LexiconAssetCache::TokenSet symbolSet() {
    LexiconAssetCache::TokenSet tokens;
    for (const auto scalar : TessarySymbols::symbols())
        tokens.insert(platform::unicode::fromCodePoints({scalar}));
    return tokens;
}

} // namespace

// wordModel_ reads options_, not the moved-from parameter, which works because options_ is
// declared before it. A G2PModel given through the options is borrowed and has to outlive the
// manager.
TessaryManager::TessaryManager(Options options)
    : logger_(TtsEngineLoggers::loggerFor("TessaryManager")), options_(std::move(options)),
      wordModel_(options_.wordModel ? *options_.wordModel : G2PModel::shared()) {}

TessaryManager::~TessaryManager() = default;

std::unique_ptr<TessaryManager> TessaryManager::downloadAndCreate(TessaryVariant variant,
                                                                  std::optional<std::filesystem::path> directory,
                                                                  MLComputeUnits computeUnits) {
    Options options;
    options.variant = variant;
    options.directory = std::move(directory);
    options.computeUnits = computeUnits;
    auto manager = std::make_unique<TessaryManager>(std::move(options));
    manager->initialize();
    return manager;
}

// Takes no lifecycle lock: initialize() calls it while holding that non-recursive mutex, so
// locking here would deadlock.
bool TessaryManager::isAvailable() const { return components_.isInstalled(); }

void TessaryManager::initialize() {
    const std::lock_guard lifecycle(lifecycleLock_);
    if (isAvailable()) return;
    auto store = std::make_shared<TessaryModelStore>(options_.variant, options_.directory, options_.computeUnits,
                                                     options_.download);
    store->loadIfNeeded();
    // Available for IPA from here on, whatever the front end does; text waits for the front end.
    Components models{store, std::make_shared<const TessarySynthesizer>(store, options_.variant), nullptr};
    // Installs a copy, so a snapshot that a reader already holds does not change when the
    // phonemizer is set below; the second install replaces it as a whole.
    components_.install(std::make_shared<const Components>(models));
    models.phonemizer = std::make_shared<const StyleTTS2Phonemizer>(loadFrontEnd());
    components_.install(std::make_shared<const Components>(std::move(models)));
}

// On failure the result is a phonemizer with empty lexicons instead of none, so initialize() still
// completes. Text calls then pass the null check in synthesize(), and an exception from
// phonemize() reaches them as phonemizationFailed.
StyleTTS2Phonemizer TessaryManager::loadFrontEnd() const {
    try {
        StyleTTS2ResourceDownloader::ensureG2PAssets(options_.directory, options_.download);
        const auto folder = StyleTTS2ResourceDownloader::ensureLexiconCache(options_.download);
        wordModel_.ensureModelsAvailable();
        LexiconAssetCache lexicon(options_.download.fileSystem());
        lexicon.ensureLoaded(folder, symbolSet());
        auto tables = lexicon.lexicons();
        // The entry count has to be read before the move below gives the table away.
        logger_.info("Tessary " + std::string(rawValue(options_.variant)) + " ready — lexicon " +
                     std::to_string(tables.word.size()) + " entries, compute " +
                     std::string(platform::coreml::name(options_.computeUnits).value_or("unknown")));
        return makePhonemizer(std::move(tables.word), std::move(tables.caseSensitive));
    } catch (const std::exception& error) {
        logger_.warning("English frontend load failed (" + std::string(error.what()) +
                        "); text synthesis unavailable, use synthesize(ipa:). Detail: " + error.what());
        return makePhonemizer({}, {});
    }
}

StyleTTS2Phonemizer TessaryManager::makePhonemizer(StyleTTS2Phonemizer::Lexicon lower,
                                                   StyleTTS2Phonemizer::Lexicon caseSensitive) const {
    return StyleTTS2Phonemizer(std::move(lower), std::move(caseSensitive),
                               options_.wordPhonemizer ? options_.wordPhonemizer
                                                       : StyleTTS2Phonemizer::usingModel(wordModel_),
                               options_.grammar);
}

std::shared_ptr<const TessaryManager::Components> TessaryManager::components() const {
    auto installed = components_.get();
    if (!installed) throw TessaryError::notInitialized();
    return installed;
}

std::vector<float> TessaryManager::synthesize(std::string_view text, std::uint64_t noiseSeed) const {
    const auto engine = components();
    if (!engine->phonemizer) throw TessaryError::notInitialized();
    std::string ipa;
    try {
        ipa = engine->phonemizer->phonemize(text);
    } catch (const std::exception& error) {
        throw TessaryError::phonemizationFailed(error.what());
    }
    return synthesizeIpa(ipa, noiseSeed);
}

std::vector<float> TessaryManager::synthesizeIpa(std::string_view ipa, std::uint64_t noiseSeed) const {
    const auto engine = components();
    const auto chunks = PhonemeChunker::chunk(ipa, TessaryConstants::maxPhonemeChunkChars);
    if (chunks.empty()) throw TessaryError::inputProcessingFailed("no speakable phonemes in input");
    std::vector<float> audio;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const auto tokens = TessarySymbols::intersperse(TessarySymbols::sequence(chunks[i]));
        // intersperse() returns one blank even for no identifiers, so a size below 2 means that
        // the chunk held nothing from the symbol table. Such a chunk is skipped but its index
        // still counts: with noiseSeed 7 and chunk 1 skipped, chunk 2 runs with seed 9.
        if (tokens.size() < 2) continue;
        if (i > 0) audio.insert(audio.end(), pauseSamples(chunks[i - 1]), 0.0f);
        // The seed wraps modulo 2^64.
        const auto samples =
            engine->synthesizer->synthesize(tokens, options_.noiseScale, options_.speed, noiseSeed + i);
        audio.insert(audio.end(), samples.begin(), samples.end());
    }
    if (audio.empty()) throw TessaryError::inputProcessingFailed("synthesis produced no audio");
    return audio;
}

// The counts are samples at 24 kHz: a chunk ending in "? " is trimmed to "?" and gives 6720, or
// 280 ms, while one ending in a letter, or an empty one, gives 1920, or 80 ms. The lookup uses the
// whole last grapheme cluster, so punctuation carrying a combining mark gets the default too.
std::size_t TessaryManager::pauseSamples(std::string_view chunk) {
    static const std::map<std::string, std::size_t, std::less<>> pauses{{"?", 6720}, {"!", 5760}, {".", 5280},
                                                                        {";", 3840}, {":", 3120}, {",", 2160}};
    const auto trimmed = platform::unicode::trimming(chunk, platform::unicode::isSpaceOrTab);
    const auto characters = platform::unicode::graphemeClusters(trimmed);
    if (characters.empty()) return 1920;
    const auto found = pauses.find(characters.back());
    return found == pauses.end() ? 1920 : found->second;
}

void TessaryManager::cleanup() {
    // Without the lock, a cleanup() falling between the two installs of initialize() would be
    // undone by the second.
    const std::lock_guard lifecycle(lifecycleLock_);
    if (const auto released = components_.release()) released->store->unload();
}

} // namespace norvox
