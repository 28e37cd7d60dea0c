/*
 * Turns text into speech over an engine that is loaded once and then shared. initialize() makes a
 * store, loads its models, decodes the character table and installs store and synthesizer
 * together; synthesize() cuts the text into chunks, infers them in order and joins their samples
 * with silence. components_ is the state the calls share: a synthesis takes one snapshot at its
 * start and works on that to its end. With no engine installed, synthesize() throws
 * notInitialized.
 */
#include "Norvox/TTS/Supertonic3/Supertonic3Manager.hpp"
#include "Norvox/TTS/Common/TtsEngineLoggers.hpp"

#include "Norvox/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3ModelStore.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3Synthesizer.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3TextChunker.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3UnicodeProcessor.hpp"
#include "platform/core/DecimalText.hpp"
#include "platform/core/Files.hpp"

#include <algorithm>
#include <cmath>

namespace norvox {
namespace {

// The silence between chunks in samples; refused when it is no finite count of at most 2^40.
std::size_t silenceSamples(float seconds, std::int64_t sampleRate) {
    // The product is taken in double and rounded down: at 44100 Hz, 0.3f gives 13230 samples,
    // while 0.7f, stored slightly below 0.7, gives 30869 and not 30870.
    const double samples = std::floor(static_cast<double>(seconds) * static_cast<double>(sampleRate));
    // Must come before the cast below, since converting a NaN, infinite or too large double to an
    // integer is undefined. A finite negative value passes here and becomes 0 in the return.
    if (!std::isfinite(samples) || samples > 0x1.0p40) {
        throw Supertonic3Error::inferenceFailed("silence", "silence of " + platform::decimalText(seconds) +
                                                               " s gives no usable sample count");
    }
    return samples > 0 ? static_cast<std::size_t>(samples) : 0;
}

} // namespace

Supertonic3Manager::Supertonic3Manager() : Supertonic3Manager(Options{}) {}

Supertonic3Manager::Supertonic3Manager(Options options)
    : logger_(TtsEngineLoggers::loggerFor("Supertonic3Manager")), options_(std::move(options)) {}

Supertonic3Manager::~Supertonic3Manager() = default;

std::unique_ptr<Supertonic3Manager> Supertonic3Manager::downloadAndCreate(Options options) {
    auto manager = std::make_unique<Supertonic3Manager>(std::move(options));
    manager->initialize();
    return manager;
}

bool Supertonic3Manager::isAvailable() const { return components_.isInstalled(); }

void Supertonic3Manager::initialize() {
    const std::lock_guard lifecycle(lifecycleLock_);
    // Checked under the lock, so of two callers at once the second waits, finds the engine
    // installed and loads nothing.
    if (isAvailable()) return;
    auto store = std::make_shared<Supertonic3ModelStore>(options_.directory, options_.computeUnits,
                                                         options_.vectorEstimator, options_.download);
    store->loadIfNeeded();
    std::vector<std::int64_t> indexer;
    // A Supertonic3Error from this block keeps its own kind; any other standard exception is
    // reported as a failed character table.
    try {
        indexer = Supertonic3UnicodeProcessor::decodeIndexer(
            platform::files::readText(options_.download.fileSystem(), store->unicodeIndexerURL()));
    } catch (const Supertonic3Error&) {
        throw;
    } catch (const std::exception& error) {
        throw Supertonic3Error::unicodeIndexerLoadFailed(error.what());
    }
    auto components = std::make_shared<Components>();
    components->store = store;
    components->synthesizer = std::make_shared<const Supertonic3Synthesizer>(
        store, Supertonic3UnicodeProcessor(std::move(indexer)), options_.rng);
    // Installed last: if a step above throws, no engine is published and the next initialize()
    // starts again with a new store.
    components_.install(std::move(components));
    logger_.info("Supertonic-3 ready (compute units: " +
                 std::string(platform::coreml::name(options_.computeUnits).value_or("unknown")) + ")");
}

Supertonic3Manager::Result Supertonic3Manager::synthesize(std::string_view text, const std::string& language,
                                                          const Supertonic3VoiceStyle& style, std::int64_t totalSteps,
                                                          float speed, float silenceDuration) const {
    const auto engine = components_.get();
    if (!engine) throw Supertonic3Error::notInitialized();
    const auto& cjk = Supertonic3Constants::cjkLanguages;
    const bool isCjk = std::find(cjk.begin(), cjk.end(), language) != cjk.end();
    const auto chunks = Supertonic3TextChunker::chunk(text, isCjk ? Supertonic3Constants::maxChunkLengthCJK
                                                                  : Supertonic3Constants::maxChunkLengthLatin);
    if (chunks.empty()) throw Supertonic3Error::emptyText();
    // Worked out before the first inference, so an unusable silence fails early, even when a
    // single chunk needs no gap.
    const auto silence = silenceSamples(silenceDuration, engine->store->config().ae.sampleRate);

    auto first = engine->synthesizer->infer(chunks.front(), language, style, totalSteps, speed);
    Result result{std::move(first.samples), first.duration};
    // Silence goes in front of every chunk but the first. Chunks of 1.0, 2.0 and 1.5 s with 0.3 s
    // of silence give 5.1 s.
    for (std::size_t i = 1; i < chunks.size(); ++i) {
        const auto next = engine->synthesizer->infer(chunks[i], language, style, totalSteps, speed);
        result.samples.insert(result.samples.end(), silence, 0.0f);
        result.samples.insert(result.samples.end(), next.samples.begin(), next.samples.end());
        result.duration += next.duration + silenceDuration;
    }
    return result;
}

void Supertonic3Manager::cleanup() {
    const std::lock_guard lifecycle(lifecycleLock_);
    // Dropping the reference is not enough, because a running synthesis holds its own snapshot of
    // the store. If that synthesis later asks for the duration predictor, text encoder or vocoder,
    // it gets notInitialized.
    if (const auto released = components_.release()) released->store->unload();
}

} // namespace norvox
