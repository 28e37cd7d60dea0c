/*
 * Installs a model set and runs recordings through it in two stages. In prepare, a segmentation
 * worker sends each window into a channel while an embedding worker draws from that channel, and a
 * shared token and error slot make a failure in one end the other. Both workers write their
 * results into locals that are read only after both threads have joined. The process overloads
 * wrap their input as a sample source, call prepare and hand its output to cluster. The installed
 * models sit behind a shared pointer, which is the state that concurrent runs and reloads share.
 */
#include "Norvox/Diarization/Offline/OfflineDiarizerManager.hpp"

#include "Norvox/Diarization/DiarizerTiming.hpp"
#include "Norvox/Diarization/Offline/OfflineClusteringStage.hpp"
#include "Norvox/Diarization/Offline/OfflineDiarizationError.hpp"
#include "Norvox/Diarization/Offline/OfflineEmbeddingExtractor.hpp"
#include "Norvox/Diarization/Offline/OfflineSegmentationProcessor.hpp"
#include "Norvox/Diarization/Offline/ZeroCopyFeatureProvider.hpp"
#include "Norvox/Foundation/Audio/ArrayAudioSampleSource.hpp"
#include "Norvox/Foundation/Audio/AudioSourceFactory.hpp"
#include "Norvox/Foundation/Logging/NumberText.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "platform/core/CancellationError.hpp"
#include "platform/core/DecimalText.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/LocalizedError.hpp"
#include "platform/dispatch/Channel.hpp"

#include <chrono>
#include <cmath>
#include <thread>

namespace norvox {
using platform::decimalText;
namespace fs = std::filesystem;
using platform::coreml::MLMultiArray;

namespace {

using Clock = std::chrono::steady_clock;

// The type behind an exception_ptr can only be tested by throwing it again. The pointer must not
// be null, since rethrowing a null one is undefined.
bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const platform::CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Remembers the first error of several threads.
class FirstError {
public:
    // True when this was the first.
    bool record(std::exception_ptr error) {
        const std::lock_guard lock(mutex_);
        // Later errors are dropped. When one worker fails and the other then ends with a
        // CancellationError because of it, the original cause is the one kept.
        if (error_) return false;
        error_ = std::move(error);
        return true;
    }
    void rethrowIfAny() const {
        const std::lock_guard lock(mutex_);
        if (error_) std::rethrow_exception(error_);
    }

private:
    // Mutable so that the const rethrowIfAny can take the lock.
    mutable std::mutex mutex_;
    std::exception_ptr error_;
};

// Deletes a disk-backed source's temporary file when the call leaves, however it leaves.
class TemporaryFileCleanup {
public:
    // Only a reference is kept, so the source must outlive this object.
    explicit TemporaryFileCleanup(const DiskBackedAudioSampleSource& source) : source_(source) {}
    ~TemporaryFileCleanup() { source_.cleanup(); }
    TemporaryFileCleanup(const TemporaryFileCleanup&) = delete;
    TemporaryFileCleanup& operator=(const TemporaryFileCleanup&) = delete;

private:
    const DiskBackedAudioSampleSource& source_;
};

constexpr const char* hostCrashWarning =
    "macOS 14 has a known Apple BNNS bug that can crash offline diarization (EXC_BAD_ACCESS in libBNNS) when "
    "predictions run on the BNNS CPU path. Reproduced 1200/1200 with .cpuAndNeuralEngine on hosts without an ANE; "
    "serialization does not help. GPU-enabled routing (.all) is reported to stop reproduction but is unverified. "
    "Fixed in macOS 15.";

} // namespace

// Loads and validates nothing: models_ stays null until an initialize or prepareModels call, and
// the settings are checked in prepare.
OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config, OfflineDiarizerManagerOptions options)
    : logger_("OfflineDiarizer"), config_(std::move(config)), options_(std::move(options)) {}

// The pointer is copied under the lock, and the copy keeps its model set alive even if initialize
// swaps in another one straight afterwards.
std::shared_ptr<const OfflineDiarizerModels> OfflineDiarizerManager::snapshot() const {
    const std::lock_guard lock(modelsMutex_);
    return models_;
}

// Tests and returns the same snapshot, so the result is never null whatever other threads install
// meanwhile.
std::shared_ptr<const OfflineDiarizerModels> OfflineDiarizerManager::requireModels() const {
    auto models = snapshot();
    if (!models) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
    return models;
}

bool OfflineDiarizerManager::hasModels() const { return snapshot() != nullptr; }

void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
    // An empty optional compares unequal to 14, so an unset version gives no warning.
    if (options_.operatingSystemMajorVersion == 14) logger_.warning(hostCrashWarning);
    auto installed = std::make_shared<const OfflineDiarizerModels>(std::move(models));
    {
        const std::lock_guard lock(modelsMutex_);
        // After the swap, installed holds the previous set. It is released at the end of the
        // function, outside the lock, so destroying old models does not hold up other threads in
        // snapshot.
        models_.swap(installed);
    }
    logger_.info("Offline diarizer models initialized");
}

// The installed copy shares its model objects with the argument, so warming the argument warms
// what runs will use. Other threads can see the models before warming ends.
void OfflineDiarizerManager::install(const OfflineDiarizerModels& models) {
    initialize(models);
    prewarmModelsIfNeeded(models);
}

void OfflineDiarizerManager::prepareModels(const std::optional<fs::path>& directory,
                                           std::shared_ptr<const platform::coreml::MLModelConfiguration> configuration,
                                           bool forceRedownload, const platform::CancellationToken& cancellation) {
    if (!forceRedownload && hasModels()) {
        logger_.debug("Offline diarizer models already prepared; skipping load");
        return;
    }
    // Normalizing works on the text alone, without touching the disk: "models/./x" becomes
    // "models/x".
    const fs::path base = directory.value_or(OfflineDiarizerModels::defaultModelsDirectory()).lexically_normal();
    // A failed purge is only logged, and the load goes on with whatever is left in the folder.
    if (forceRedownload) {
        try {
            purgeDiarizerRepo(base);
        } catch (const std::exception& error) {
            logger_.warning(std::string("Failed to purge diarizer cache during forced reload: ") + error.what());
        }
    }
    // Built once and used for both attempts, so the retry has the same directory, configuration
    // and token.
    const OfflineDiarizerModelsLoadOptions load{.directory = base,
                                                .configuration = std::move(configuration),
                                                .progressHandler = {},
                                                .cancellation = cancellation,
                                                .hub = options_.hub};
    // The error is carried out of the handler so that the decision to retry, and the retry itself,
    // run as ordinary code below.
    std::exception_ptr firstError;
    try {
        install(options_.loadModels(load));
        logger_.info("Offline diarizer models loaded from " + base.string());
        return;
    } catch (...) {
        firstError = std::current_exception();
    }
    // A cancelled load keeps its cache for the next attempt, and offline there is nothing to
    // download in place of a purged folder.
    if (isCancellation(firstError) || ModelHub::orStandard(options_.hub).isOffline()) {
        std::rethrow_exception(firstError);
    }
    logger_.error("Initial offline diarizer model load failed: " + platform::describe(firstError));
    logger_.info("Attempting fallback download and compilation");
    try {
        purgeDiarizerRepo(base);
    } catch (const std::exception& error) {
        logger_.warning(std::string("Failed to remove cached diarizer repo before fallback: ") + error.what());
    }
    try {
        auto models = options_.loadModels(load);
        // With the default loader this spans the whole load, any download included, not
        // compilation alone.
        const double duration = models.compilationDuration;
        install(models);
        logger_.info("Fallback download + compile completed in " + decimalText(duration, 2) + "s at " + base.string());
    } catch (const std::exception& error) {
        logger_.error(std::string("Fallback offline diarizer model load failed: ") + error.what());
        throw;
    }
}

// Removes just the diarizer's own folder, so other entries under the base directory stay. It goes
// through the hub's file system, the one the default loader also uses, and a missing folder is
// left as it is.
void OfflineDiarizerManager::purgeDiarizerRepo(const fs::path& baseDirectory) const {
    // The cache folder is the repository's name without "-coreml".
    const auto folder = baseDirectory / "speaker-diarization";
    auto& files = ModelHub::orStandard(options_.hub).fileSystem();
    if (platform::files::exists(files, folder)) platform::files::removeAll(files, folder);
}

// Runs each part once on dummy input. The steps are guarded separately: a std::exception in one
// becomes a debug line, the other still runs, and the models stay installed.
void OfflineDiarizerManager::prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const {
    const auto timed = [&](const char* done, const char* skipped, const auto& step) {
        const auto start = Clock::now();
        try {
            step();
            logger_.debug(done + decimalText(DiarizerTiming::secondsSince(start), 3) + "s");
        } catch (const std::exception& error) {
            logger_.debug(skipped + std::string(error.what()));
        }
    };
    timed("Segmentation model prewarmed in ",
          "Segmentation prewarm skipped: ", [&] { prewarmSegmentationModel(*models.segmentationModel); });
    timed("Embedding stack prewarmed in ", "Embedding prewarm skipped: ", [&] { prewarmEmbeddingStack(models); });
}

void OfflineDiarizerManager::prewarmSegmentationModel(const platform::coreml::MLModel& model) const {
    const auto samples = config_.samplesPerWindow();
    // One batch, one channel and one full window of samples; the prediction's output is discarded.
    auto silence = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, 1, samples},
                                                  platform::coreml::MLMultiArrayDataType::float32);
    const ZeroCopyFeatureProvider input({{"audio", platform::coreml::MLFeatureValue(silence)}});
    model.prediction(input);
}

// Builds its extractor from the same models and PLDA transform as the worker in prepare, so the
// warm-up takes the same path as a real run.
void OfflineDiarizerManager::prewarmEmbeddingStack(const OfflineDiarizerModels& models) const {
    OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                        PLDATransform(models.pldaRhoModel, models.pldaPsi), config_);
    SegmentationOutput silence;
    silence.logProbs = {0.0f};
    silence.speakerWeights = {1.0f};
    silence.numChunks = 1;
    silence.numFrames = 1;
    silence.numSpeakers = 1;
    silence.numClasses = 1;
    silence.chunkOffsets = {0.0};
    // The single frame spans the whole window: a 10 s window gives one 10 s frame at offset 0. The
    // settings may not have been validated yet, so a window of 0 is raised to 0.001 s to keep the
    // duration positive.
    silence.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
    extractor.extractEmbeddings(std::vector<float>(static_cast<std::size_t>(config_.samplesPerWindow()), 0.0f),
                                silence);
}

DiarizationResult OfflineDiarizerManager::process(std::vector<float> audio, const ProgressCallback& progress,
                                                  const platform::CancellationToken& cancellation) {
    return process(std::make_shared<const ArrayAudioSampleSource>(std::move(audio)), 0.0, progress, cancellation);
}

DiarizationResult OfflineDiarizerManager::process(std::shared_ptr<const AudioSampleSource> audioSource,
                                                  double audioLoadingSeconds, const ProgressCallback& progress,
                                                  const platform::CancellationToken& cancellation) {
    return cluster(prepare(std::move(audioSource), audioLoadingSeconds, progress, cancellation));
}

DiarizationResult OfflineDiarizerManager::process(const fs::path& file, const ProgressCallback& progress,
                                                  const platform::CancellationToken& cancellation) {
    auto converted = AudioSourceFactory(ModelHub::orStandard(options_.hub).fileSystem())
                         .makeDiskBackedSource(file, static_cast<int>(config_.segmentation.sampleRate));
    const auto source = std::make_shared<const DiskBackedAudioSampleSource>(std::move(converted.source));
    // Declared after source, so it is destroyed first, while the source still exists. It is in
    // place before processing starts, so a throw from there also deletes the file.
    const TemporaryFileCleanup cleanup(*source);
    return process(source, converted.loadDuration, progress, cancellation);
}

PreparedDiarization OfflineDiarizerManager::prepare(std::vector<float> audio, const ProgressCallback& progress,
                                                    const platform::CancellationToken& cancellation) {
    return prepare(std::make_shared<const ArrayAudioSampleSource>(std::move(audio)), 0.0, progress, cancellation);
}

PreparedDiarization OfflineDiarizerManager::prepare(std::shared_ptr<const AudioSampleSource> audioSource,
                                                    double audioLoadingSeconds, const ProgressCallback& progress,
                                                    const platform::CancellationToken& cancellation) {
    // Comes before any value is derived from the settings, including the step that divides the
    // sample count below.
    config_.validate();
    if (!hasModels()) prepareModels(std::nullopt, nullptr, false, cancellation);
    // Held until the run returns, so a reload on another thread cannot free models the workers are
    // using.
    const auto models = requireModels();
    // Taken after any model loading, so prepareWallSeconds leaves that out.
    const auto start = Clock::now();
    const auto step = config_.samplesPerStep();
    // Division rounded up: 100000 samples with a step of 16000 give 115999 / 16000 = 7. An empty
    // source would give 0 and is raised to 1.
    const std::int64_t estimate = std::max<std::int64_t>(1, (audioSource->sampleCount() + step - 1) / step);

    // Everything from here to the timing variables is captured by reference in the workers, so it
    // must be declared outside the block that joins them.
    platform::dispatch::Channel<SegmentationChunk> stream;
    const auto group = cancellation.child();
    FirstError firstError;
    // The error is recorded before the cancel and the close, so errors those provoke in the other
    // worker come second. The token stops a worker that checks it; the close is for one waiting on
    // the channel.
    const auto fail = [&](const std::exception_ptr& error) {
        if (firstError.record(error)) group.cancel();
        stream.close(error);
    };
    std::optional<SegmentationOutput> segmentation;
    std::optional<std::vector<TimedEmbedding>> embeddings;
    double segmentationSeconds = 0, embeddingSeconds = 0;
    {
        const std::jthread segmentationWorker([&] {
            try {
                const auto begin = Clock::now();
                OfflineSegmentationProcessor processor(options_.signposter);
                auto output = processor.process(
                    *audioSource, *models->segmentationModel, config_,
                    [&](const SegmentationChunk& chunk) {
                        // chunkIndex counts from 0, so the first window is reported as 1.
                        if (progress) progress(chunk.chunkIndex + 1, estimate);
                        return stream.send(chunk) ? SegmentationChunkContinuation::proceed
                                                  : SegmentationChunkContinuation::stop;
                    },
                    group);
                // Tells the embedding worker that no more windows will come; without it that
                // worker would keep waiting for the next one.
                stream.close();
                segmentationSeconds = DiarizerTiming::secondsSince(begin);
                segmentation = std::move(output);
            } catch (...) {
                // An exception leaving a thread's function would terminate the program, so each
                // worker hands everything it catches to fail.
                fail(std::current_exception());
            }
        });
        // Starting a thread can throw. Uncaught, that error would have to wait while the
        // segmentation worker's destructor joined a thread nobody had told to stop.
        try {
            const std::jthread embeddingWorker([&] {
                try {
                    const auto begin = Clock::now();
                    OfflineEmbeddingExtractor extractor(models->fbankModel, models->embeddingModel,
                                                        PLDATransform(models->pldaRhoModel, models->pldaPsi), config_);
                    // Reads the audio while the segmentation thread reads it too, so a source must
                    // allow concurrent const reads.
                    auto output = extractor.extractEmbeddings(*audioSource, stream, group);
                    embeddingSeconds = DiarizerTiming::secondsSince(begin);
                    embeddings = std::move(output);
                } catch (...) {
                    fail(std::current_exception());
                }
            });
        } catch (...) {
            fail(std::current_exception()); // no thread for the embeddings: stop segmenting
        }
    } // both workers have ended here
    // Checked before the results, so the real cause is thrown rather than the general message
    // below.
    firstError.rethrowIfAny();
    if (!segmentation || !embeddings)
        throw OfflineDiarizationError::processingFailed("Offline preparation workers ended without complete results");
    logger_.debug("Segmentation completed in " + describeDouble(segmentationSeconds) + "s (async)");
    logger_.debug("Embedding extraction produced " + std::to_string(embeddings->size()) + " vectors in " +
                  describeDouble(embeddingSeconds) + "s (async)");

    PreparedDiarization prepared;
    // Moved only now because the workers used this pointer by reference until they ended.
    prepared.audioSource = std::move(audioSource);
    prepared.segmentation = std::move(*segmentation);
    prepared.timedEmbeddings = std::move(*embeddings);
    prepared.audioLoadingSeconds = audioLoadingSeconds;
    prepared.segmentationSeconds = segmentationSeconds;
    prepared.embeddingExtractionSeconds = embeddingSeconds;
    // The workers overlap, so this can be less than their sum: 8 s and 10 s side by side take
    // about 10 s, not 18 s.
    prepared.prepareWallSeconds = DiarizerTiming::secondsSince(start);
    return prepared;
}

DiarizationResult OfflineDiarizerManager::cluster(const PreparedDiarization& prepared) const {
    const auto models = requireModels();
    return OfflineClusteringStage(config_, ModelHub::orStandard(options_.hub).fileSystem(), logger_)
        .cluster(prepared, *models);
}

} // namespace norvox
