/*
 * Loads the legacy stage models or the v3 pipeline and hands out what was loaded. loadIfNeeded()
 * starts one worker or joins it; the worker builds a Loaded value without holding lock_, and
 * commit() publishes it as a whole. Readers take shared pointers under the lock and use them after
 * releasing it. cleanup() cancels the load token and raises generation_, and work begun under an
 * older generation can't enter the cache. Voice packs need a committed load, because their folder
 * comes from loaded_.
 */
#include "Norvox/TTS/Kokoro/KokoroAneModelStore.hpp"

#include "Norvox/Foundation/MLArray/MLModel+Loading.hpp"
#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "Norvox/TTS/Frontend/French/FrenchG2P.hpp"
#include "Norvox/TTS/Frontend/Japanese/JapaneseG2P.hpp"
#include "Norvox/TTS/Frontend/Mandarin/MandarinG2P.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneResourceDownloader.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneV3Assets.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneV3Pipeline.hpp"
#include "platform/core/CancellationError.hpp"
#include "platform/core/DecimalText.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/OperatingSystemVersion.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <cmath>

namespace norvox {

using platform::decimalText;

KokoroAneModelStore::KokoroAneModelStore(Options options, const KokoroAneModelCacheMigrationCoordinator& coordinator,
                                         const platform::dispatch::Clock& clock)
    : options_(std::move(options)), coordinator_(coordinator), clock_(clock) {}

KokoroAneModelStore::~KokoroAneModelStore() {
    // The handle is copied out so that the wait happens without lock_: the worker needs that lock
    // in commit() and would otherwise never finish. wait() is used instead of get() because get()
    // would rethrow a load error from the destructor.
    std::optional<std::shared_future<void>> running;
    {
        std::lock_guard guard(lock_);
        loadToken_.cancel();
        running = loadingTask_;
    }
    // The worker reads this store; it must end first.
    if (running) running->wait();
}

// The caller must hold lock_. Taking it here would deadlock loadIfNeeded(), which calls this with
// the lock held.
bool KokoroAneModelStore::isLoadedLocked() const {
    if (!loaded_ || !loaded_->vocab) return false;
    // The legacy chain counts as loaded only with a model for each stage; the v3 chain leaves the
    // models map empty and is judged by its pipeline.
    return options_.version == KokoroAneVersion::legacy ? loaded_->models.size() == allKokoroAneStages.size()
                                                        : loaded_->v3Pipeline != nullptr;
}

bool KokoroAneModelStore::isLoaded() const {
    std::lock_guard guard(lock_);
    return isLoadedLocked();
}

std::optional<std::filesystem::path> KokoroAneModelStore::repoDirectory() const {
    std::lock_guard guard(lock_);
    if (!loaded_) return std::nullopt;
    return loaded_->repoDirectory;
}

void KokoroAneModelStore::loadIfNeeded() {
    std::shared_future<void> task;
    bool started = false;
    {
        std::lock_guard guard(lock_);
        if (isLoadedLocked()) return;
        if (loadingTask_) {
            task = *loadingTask_;
        } else {
            // The load gets a token of its own: a waiter's cancellation does not stop it.
            loadToken_ = platform::CancellationToken();
            const auto token = loadToken_;
            // Read under the same lock as the token, so a cleanup() after this point both cancels
            // this token and makes this number stale.
            const auto generation = generation_;
            // The lambda copies the token and the generation, since both members may change while
            // the worker runs. A worker that reaches lock_ before this block ends simply waits.
            task = std::async(std::launch::async, [this, token, generation] { loadModels(token, generation); }).share();
            loadingTask_ = task;
            started = true;
        }
    }
    // Only the caller that started the load resets the handle. A joined waiter waking late could
    // otherwise drop the handle of a newer load.
    const auto clear = [&] {
        if (!started) return;
        std::lock_guard guard(lock_);
        loadingTask_.reset();
    };
    try {
        // A shared_future rethrows the stored exception to each waiter that calls get().
        task.get();
    } catch (...) {
        // Cleared after a failure too; a finished, failed task left here would give its old error
        // to later calls instead of letting them start a new load.
        clear();
        throw;
    }
    clear();
}

// Runs on the worker. The chains differ in when the default voice is read: v3 reads it before the
// commit, so a failing voice leaves nothing loaded, while legacy reads it afterwards through
// voicePack(), which needs loaded_ to find the folder.
void KokoroAneModelStore::loadModels(const platform::CancellationToken& token, std::uint64_t generation) {
    if (options_.version == KokoroAneVersion::v3) {
        std::shared_ptr<const KokoroAneVoicePack> voice;
        auto loaded = loadV3(token, voice);
        commit(std::move(loaded), generation, token);
        cacheVoice(std::string(defaultVoice(options_.variant)), std::move(voice), generation);
        return;
    }
    commit(loadLegacy(token), generation, token);
    // Committed already: a failing default voice fails this load, yet the models stay loaded.
    voicePack(std::string(defaultVoice(options_.variant)), token);
}

// Builds the whole Loaded value locally, so a failure at any stage leaves the store's state as it
// was.
KokoroAneModelStore::Loaded KokoroAneModelStore::loadLegacy(const platform::CancellationToken& token) const {
    const auto repo =
        KokoroAneResourceDownloader::ensureModels(options_.variant, options_.directory, coordinator_, {}, token);
    logger_.info("Loading 7 KokoroAne CoreML models from " + repo.string() + "...");
    const auto start = clock_.uptime();
    Loaded loaded;
    for (const auto stage : allKokoroAneStages) {
        const std::string bundle(bundleName(stage));
        // Checked before loading so that a missing bundle is reported by its name as
        // modelNotLoaded.
        if (!platform::files::exists(hub().fileSystem(), repo / bundle)) throw KokoroAneError::modelNotLoaded(bundle);
        platform::coreml::MLModelConfiguration configuration;
        configuration.setComputeUnits(options_.computeUnits.units(stage));
        configuration.setAllowLowPrecisionAccumulationOnGPU(true);
        const auto stageStart = clock_.uptime();
        loaded.models.emplace(stage, loadModelBundle(repo / bundle, configuration, token));
        // The clock counts in seconds: a difference of 0.25 is logged as 250 ms.
        logger_.info("  loaded " + bundle + " in " + decimalText((clock_.uptime() - stageStart) * 1000, 0) + " ms");
    }
    logger_.info("All 7 KokoroAne models loaded in " + decimalText(clock_.uptime() - start, 2) + "s");
    auto vocab = KokoroAneVocab::load(hub().fileSystem(), repo / "vocab.json");
    logger_.info("Loaded vocab (" + std::to_string(vocab.map().size()) + " entries)");
    loaded.vocab = std::make_shared<const KokoroAneVocab>(std::move(vocab));
    loaded.repoDirectory = repo;
    // Catches a cancellation that arrived during the last steps; commit() checks once more under
    // the lock.
    token.throwIfCancelled();
    return loaded;
}

// The variant and compute-unit checks come before ensure(), so an unsupported choice fails before
// anything is fetched. The voice goes out through the reference parameter because Loaded has no
// place for it; the caller caches it after the commit.
KokoroAneModelStore::Loaded KokoroAneModelStore::loadV3(const platform::CancellationToken& token,
                                                        std::shared_ptr<const KokoroAneVoicePack>& voice) const {
    if (platform::OperatingSystemVersion::current().majorVersion < 15)
        throw KokoroAneError::inputProcessingFailed("ANE-v3 requires macOS 15 / iOS 18 or newer");
    KokoroAneV3Assets::validateVariant(options_.variant);
    // Per-stage units are not applied in this chain, so a value other than these two presets is
    // refused instead of being ignored.
    if (options_.computeUnits != KokoroAneComputeUnits::defaultValue() &&
        options_.computeUnits != KokoroAneComputeUnits::aneTailGpu())
        throw KokoroAneError::inputProcessingFailed(
            "ANE-v3 uses its validated hybrid ANE/GPU routing; use default compute units");
    auto& files = hub().fileSystem();
    const auto root = KokoroAneV3Assets::ensure(hub(), options_.variant, options_.directory, token);
    Loaded loaded;
    loaded.vocab = std::make_shared<const KokoroAneVocab>(KokoroAneVocab::load(files, root / "vocab.json"));
    const auto voicePath =
        KokoroAneV3Assets::ensureVoice(hub(), defaultVoice(options_.variant), options_.variant, root, token);
    voice = std::make_shared<const KokoroAneVoicePack>(KokoroAneVoicePack::load(files, voicePath));
    loaded.v3Pipeline =
        std::make_shared<const KokoroAneV3Pipeline>(files, root / "base", root / "fast", root / "decoder", clock_);
    loaded.repoDirectory = root;
    token.throwIfCancelled();
    return loaded;
}

void KokoroAneModelStore::commit(Loaded loaded, std::uint64_t generation, const platform::CancellationToken& token) {
    std::lock_guard guard(lock_);
    // A cleanup() since the load began cancelled it: nothing of it may land.
    if (generation != generation_ || token.isCancelled()) throw platform::CancellationError();
    // Check and assignment share one lock, so no cleanup() can fall between them. The snapshot is
    // replaced, not edited: readers holding the old one are unaffected.
    loaded_ = std::make_shared<const Loaded>(std::move(loaded));
}

// The pack is returned in either case but stored only if no cleanup() has run since `generation`
// was read. With 3 read and generation_ now 4, the caller gets its pack and the cache stays empty.
// An entry already stored for the voice is overwritten.
std::shared_ptr<const KokoroAneVoicePack>
KokoroAneModelStore::cacheVoice(const std::string& voice, std::shared_ptr<const KokoroAneVoicePack> pack,
                                std::uint64_t generation) {
    std::lock_guard guard(lock_);
    if (generation == generation_) voicePacks_[voice] = pack;
    return pack;
}

// Throws both before a load and on a v3 store, whose models map is empty.
std::shared_ptr<const platform::coreml::MLModel> KokoroAneModelStore::model(KokoroAneStage stage) const {
    std::lock_guard guard(lock_);
    if (loaded_) {
        if (const auto found = loaded_->models.find(stage); found != loaded_->models.end()) return found->second;
    }
    throw KokoroAneError::modelNotLoaded(std::string(bundleName(stage)));
}

std::shared_ptr<const KokoroAneVocab> KokoroAneModelStore::vocabulary() const {
    std::lock_guard guard(lock_);
    if (!loaded_ || !loaded_->vocab) throw KokoroAneError::modelNotLoaded("vocab.json");
    return loaded_->vocab;
}

std::shared_ptr<const KokoroAneVoicePack> KokoroAneModelStore::voicePack(const std::string& voice,
                                                                         const platform::CancellationToken& token) {
    std::filesystem::path repo;
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(lock_);
        if (const auto cached = voicePacks_.find(voice); cached != voicePacks_.end()) return cached->second;
        if (!loaded_) throw KokoroAneError::modelNotLoaded("voice pack (repo not initialized)");
        repo = loaded_->repoDirectory;
        // Taken together with the folder, so the pack read from that folder is cached only while
        // the same load is current.
        generation = generation_;
    }
    const auto path = options_.version == KokoroAneVersion::v3
                          ? KokoroAneV3Assets::ensureVoice(hub(), voice, options_.variant, repo, token)
                          : KokoroAneResourceDownloader::ensureVoicePack(hub(), voice, repo, options_.variant, token);
    auto pack = cacheVoice(
        voice, std::make_shared<const KokoroAneVoicePack>(KokoroAneVoicePack::load(hub().fileSystem(), path)),
        generation);
    logger_.info("Loaded voice pack '" + voice + "'");
    return pack;
}

KokoroAneSynthesisResult KokoroAneModelStore::synthesizeV3(std::span<const std::int32_t> inputIds,
                                                           std::span<const float> styleS,
                                                           std::span<const float> styleTimbre, float speed,
                                                           const platform::CancellationToken& token) {
    // This shared pointer keeps the pipeline alive through the prediction even if cleanup() drops
    // the store's own.
    std::shared_ptr<const KokoroAneV3Pipeline> pipeline;
    {
        std::lock_guard guard(lock_);
        if (loaded_) pipeline = loaded_->v3Pipeline;
    }
    if (!pipeline) throw KokoroAneError::modelNotLoaded("ANE-v3");
    std::vector<float> style(styleTimbre.begin(), styleTimbre.end());
    // The row's order is the reverse of the parameters': with 2 timbre and 3 style values, timbre
    // fills indices 0 to 1 and style 2 to 4.
    style.insert(style.end(), styleS.begin(), styleS.end());
    auto output = pipeline->synthesize(inputIds, style, speed, token);
    KokoroAneSynthesisResult result;
    result.samples = std::move(output.samples);
    result.encoderTokens = static_cast<int>(inputIds.size());
    result.acousticFrames = output.acousticFrames;
    result.inputIds.assign(inputIds.begin(), inputIds.end());
    result.predictedDurations = std::move(output.predictedDurations);
    result.timings = foldedTimings(output.timings);
    result.usedFastVocoder = output.usedFastVocoder;
    return result;
}

// Sums split models into one field and copies the others by exact key. "Albert_a" 3 and "Albert_b"
// 4 give albert 7; "PostAlbert" does not start with "Albert_" and is not added. Keys that match
// nothing are dropped.
KokoroAneStageTimings KokoroAneModelStore::foldedTimings(const std::map<std::string, double>& timings) {
    const auto entry = [&](const char* key) {
        const auto found = timings.find(key);
        return found == timings.end() ? 0.0 : found->second;
    };
    KokoroAneStageTimings folded;
    for (const auto& [key, value] : timings) {
        if (key == "Albert" || key.starts_with("Albert_")) folded.albert += value;
        if (key.starts_with("Decoder_")) folded.decoder += value;
    }
    // A key the pipeline did not report gives 0.
    folded.postAlbert = entry("PostAlbert");
    folded.alignment = entry("Alignment");
    folded.prosody = entry("Prosody");
    folded.noise = entry("Noise");
    folded.vocoder = entry("Vocoder");
    folded.tail = entry("Tail");
    folded.nativeSource = entry("NativeSource");
    folded.generator = entry("SourceGenerator");
    return folded;
}

void KokoroAneModelStore::cleanup() {
    std::lock_guard guard(lock_);
    // The running load keeps its handle: its starter clears it when the load ends.
    loadToken_.cancel();
    // Cancelling the load token alone would not reach voicePack() calls, which run on their
    // callers' tokens; the new number keeps their packs out of the cache.
    ++generation_;
    loaded_.reset();
    voicePacks_.clear();
    // This also clears the Spanish back-off time, so the next call tries the lexicon again at
    // once.
    frontEnds_ = {};
}

} // namespace norvox
