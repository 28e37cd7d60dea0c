/*
 * Prepares the models, lexicon and phonemizer of the engine and runs requests through them.
 * initialize builds a complete component set and installs it in one step; cleanup takes it out
 * again, and both hold the lifecycle lock. Synthesis calls do not take that lock: each fetches the
 * installed set through components(), which throws when there is none. Text passes through
 * phonemes, chunks and token ids, while the reference audio becomes a mel; both meet in the
 * synthesizer. The other entry points join this path at a later stage.
 */
#include "Norvox/TTS/StyleTTS2/StyleTTS2Manager.hpp"
#include "Norvox/TTS/Common/TtsEngineLoggers.hpp"

#include "Norvox/Foundation/Audio/AudioConverter.hpp"
#include "Norvox/TTS/Frontend/Common/LexiconAssetCache.hpp"
#include "Norvox/TTS/Frontend/Common/PhonemeChunker.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2ResourceDownloader.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2Synthesizer.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2TextCleaner.hpp"

namespace norvox {
namespace {

using platform::coreml::MLComputeUnits;

// Copies the text cleaner's symbols into the set type the lexicon cache takes, so the lexicon is
// loaded against the same symbols that encode the phonemes.
LexiconAssetCache::TokenSet symbolSet() {
    const auto& symbols = StyleTTS2TextCleaner::symbols();
    return {symbols.begin(), symbols.end()};
}

} // namespace

StyleTTS2Manager::StyleTTS2Manager() : StyleTTS2Manager(Options{}) {}

// The model is chosen from options_, not from the parameter, which has been moved from by then.
// options_ must therefore stay declared before wordModel_.
StyleTTS2Manager::StyleTTS2Manager(Options options)
    : logger_(TtsEngineLoggers::loggerFor("StyleTTS2Manager")), options_(std::move(options)),
      wordModel_(options_.wordModel ? *options_.wordModel : G2PModel::shared()) {}

StyleTTS2Manager::~StyleTTS2Manager() = default;

// If initialize throws, the manager is destroyed and the exception reaches the caller, so a
// returned manager has been initialized.
std::unique_ptr<StyleTTS2Manager>
StyleTTS2Manager::downloadAndCreate(std::optional<std::filesystem::path> cacheDirectory, MLComputeUnits computeUnits) {
    Options options;
    options.directory = std::move(cacheDirectory);
    options.computeUnits = computeUnits;
    auto manager = std::make_unique<StyleTTS2Manager>(std::move(options));
    manager->initialize();
    return manager;
}

bool StyleTTS2Manager::isAvailable() const { return components_.isInstalled(); }

void StyleTTS2Manager::initialize() {
    const std::lock_guard lifecycle(lifecycleLock_);
    // Tested under the lock, so a second concurrent caller waits for the first and then returns
    // without loading again.
    if (isAvailable()) return;
    logger_.info("StyleTTS2 phonemizer mirrors Kokoro: Misaki lexicon-cache lookup first, BART G2P CoreML for OOV. "
                 "Pass IPA directly via synthesize(ipa:...) when you have a higher-quality phonemizer.");
    // Everything up to the install works on local objects. An exception on the way leaves no
    // half-built set behind, and a later call starts over.
    auto store = std::make_shared<StyleTTS2ModelStore>(options_.directory, options_.computeUnits, options_.download);
    store->loadIfNeeded();
    StyleTTS2ResourceDownloader::ensureG2PAssets(options_.directory, options_.download);
    const auto kokoroDirectory = StyleTTS2ResourceDownloader::ensureLexiconCache(options_.download);
    wordModel_.ensureModelsAvailable();

    // Only the lexicon load may fail without ending initialization: the catch continues with empty
    // tables, so words go to the word phonemizer. The asset steps above lie outside the try, and
    // their exceptions propagate.
    auto phonemizer = [&] {
        LexiconAssetCache lexicon(options_.download.fileSystem());
        try {
            lexicon.ensureLoaded(kokoroDirectory, symbolSet());
        } catch (const std::exception& error) {
            logger_.warning("Lexicon cache load failed (" + std::string(error.what()) +
                            "); falling back to G2P-only path");
            return makePhonemizer({}, {});
        }
        auto tables = lexicon.lexicons();
        // The sizes are logged before the tables are moved into the phonemizer.
        logger_.info("Loaded Misaki lexicon cache: " + std::to_string(tables.word.size()) + " lower entries, " +
                     std::to_string(tables.caseSensitive.size()) + " case-sensitive entries");
        return makePhonemizer(std::move(tables.word), std::move(tables.caseSensitive));
    }();

    auto components = std::make_shared<Components>();
    components->store = store;
    components->phonemizer = std::make_shared<const StyleTTS2Phonemizer>(std::move(phonemizer));
    components->melExtractor = std::make_shared<const StyleTTS2MelExtractor>();
    components->synthesizer = std::make_shared<const StyleTTS2Synthesizer>(store);
    // Installed last, after each member is filled, because synthesis calls may pick the set up
    // from here on.
    components_.install(std::move(components));
    logger_.info("StyleTTS2 ready (compute units: " +
                 std::string(platform::coreml::name(options_.computeUnits).value_or("unknown")) + ")");
}

StyleTTS2Phonemizer StyleTTS2Manager::makePhonemizer(StyleTTS2Phonemizer::Lexicon lower,
                                                     StyleTTS2Phonemizer::Lexicon caseSensitive) const {
    // A word phonemizer supplied in the options takes precedence over the G2P model.
    return StyleTTS2Phonemizer(std::move(lower), std::move(caseSensitive),
                               options_.wordPhonemizer ? options_.wordPhonemizer
                                                       : StyleTTS2Phonemizer::usingModel(wordModel_),
                               options_.grammar);
}

// The returned shared pointer keeps the set alive for the caller's whole request, even when
// cleanup runs meanwhile; cleanup still unloads the store that the set refers to.
std::shared_ptr<const StyleTTS2Manager::Components> StyleTTS2Manager::components() const {
    auto installed = components_.get();
    if (!installed) throw StyleTTS2Error::notInitialized();
    return installed;
}

std::vector<float> StyleTTS2Manager::synthesize(std::string_view text, const std::filesystem::path& referenceAudioURL,
                                                float alpha, float beta, std::uint64_t noiseSeed) const {
    const auto engine = components();
    const auto ipa = engine->phonemizer->phonemize(text);
    // The limit is 255 characters, one less than the largest bucket of 256.
    const auto chunks = PhonemeChunker::chunk(ipa, StyleTTS2Constants::maxPhonemeChunkChars);
    // Computed once and reused for every chunk, so the audio file is decoded a single time.
    const auto mel = usableMel(*engine, referenceAudioURL);
    // With no chunk or just one, the whole phoneme string is encoded rather than the chunk, so an
    // empty result still goes through the synthesizer.
    if (chunks.size() < 2) {
        const auto ids = StyleTTS2TextCleaner::encode(ipa, true);
        return engine->synthesizer->synthesize(ids, mel.mel, mel.frames, alpha, beta, noiseSeed);
    }
    std::vector<float> samples;
    for (const auto& chunk : chunks) {
        const auto ids = StyleTTS2TextCleaner::encode(chunk, true);
        // Each chunk gets the same reference, weights and noise seed. The parts are joined end to
        // end, without a pause or cross-fade.
        const auto part = engine->synthesizer->synthesize(ids, mel.mel, mel.frames, alpha, beta, noiseSeed);
        samples.insert(samples.end(), part.begin(), part.end());
    }
    return samples;
}

// Does no chunking: the phonemes are encoded as one sequence, so keeping the input short enough is
// up to the caller.
std::vector<float> StyleTTS2Manager::synthesizeIpa(std::string_view ipa, const std::filesystem::path& referenceAudioURL,
                                                   float alpha, float beta, std::uint64_t noiseSeed) const {
    return synthesizeTokenIds(StyleTTS2TextCleaner::encode(ipa, true), referenceAudioURL, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesizeTokenIds(std::span<const std::int32_t> tokenIds,
                                                        const std::filesystem::path& referenceAudioURL, float alpha,
                                                        float beta, std::uint64_t noiseSeed) const {
    const auto engine = components();
    const auto mel = usableMel(*engine, referenceAudioURL);
    return engine->synthesizer->synthesize(tokenIds, mel.mel, mel.frames, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesizeTokenIds(std::span<const std::int32_t> tokenIds,
                                                        std::span<const float> referenceMel,
                                                        std::int64_t referenceMelFrames, float alpha, float beta,
                                                        std::uint64_t noiseSeed) const {
    // Takes the mel as given, without the zero-frame check of the file-based overloads. The
    // temporary shared pointer lives until the full expression ends, so it covers the call.
    return components()->synthesizer->synthesize(tokenIds, referenceMel, referenceMelFrames, alpha, beta, noiseSeed);
}

// Returns a mel without frames as it is, whereas the synthesis calls refuse one through usableMel.
StyleTTS2MelExtractor::Mel StyleTTS2Manager::referenceMel(const std::filesystem::path& url) const {
    return computeMel(*components(), url);
}

StyleTTS2MelExtractor::Mel StyleTTS2Manager::usableMel(const Components& components, const std::filesystem::path& url) {
    auto mel = computeMel(components, url);
    if (mel.frames < 1) {
        // The message names only the file, not its directory.
        throw StyleTTS2Error::unsupportedReferenceAudio("reference audio at " + url.filename().string() +
                                                        " yielded 0 mel frames");
    }
    return mel;
}

StyleTTS2MelExtractor::Mel StyleTTS2Manager::computeMel(const Components& components,
                                                        const std::filesystem::path& url) {
    std::vector<float> audio;
    try {
        // Resamples to 24000 Hz. Any standard exception from reading the file becomes
        // unsupportedReferenceAudio, while one from the mel computation below passes through
        // unchanged.
        audio = AudioConverter(static_cast<double>(StyleTTS2Constants::sampleRate)).resampleAudioFile(url);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::unsupportedReferenceAudio(error.what());
    }
    return components.melExtractor->compute(audio);
}

void StyleTTS2Manager::cleanup() {
    const std::lock_guard lifecycle(lifecycleLock_);
    // The set is taken out before its store is unloaded, and nothing happens when none was
    // installed. The lock keeps this from running in the middle of initialize.
    if (const auto released = components_.release()) released->store->unload();
}

} // namespace norvox
