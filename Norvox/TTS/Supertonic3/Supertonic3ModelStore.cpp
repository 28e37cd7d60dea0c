/*
 * Keeps the Core ML models behind one mutex and hands them out as shared pointers. loadIfNeeded()
 * has the files put on disk, reads the settings and loads the models; before it has run, the model
 * and path getters throw notInitialized, while config() returns the default settings. In the
 * bucketed variant the vector estimator is left out of that load, and vectorEstimator() loads each
 * size when it is first asked for. unload() lets go of the models but not of the folder path.
 */
#include "Norvox/TTS/Supertonic3/Supertonic3ModelStore.hpp"

#include "Norvox/Hub/ModelNames+Speech.hpp"
#include "Norvox/TTS/Common/TtsEngineLoggers.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Norvox/TTS/Supertonic3/Supertonic3ResourceDownloader.hpp"
#include "platform/core/DecimalText.hpp"
#include "platform/core/Files.hpp"
#include "platform/coreml/MLModel.hpp"

#include <chrono>

namespace norvox {
namespace {

namespace names = ModelNames::Supertonic3;
using platform::coreml::MLComputeUnits;

} // namespace

// Members are initialised in declaration order, so loader_ can read logger_ and download_, which
// are declared before it. It has to use download_ rather than the parameter, which has been moved
// from by then.
Supertonic3ModelStore::Supertonic3ModelStore(std::optional<std::filesystem::path> directory,
                                             MLComputeUnits computeUnits, Supertonic3VectorEstimator vectorEstimator,
                                             ModelSetLoadOptions download)
    : logger_(TtsEngineLoggers::loggerFor("Supertonic3ModelStore")), directory_(std::move(directory)),
      computeUnits_(computeUnits), veOption_(vectorEstimator), download_(std::move(download)),
      loader_(download_.fileSystem(), CompiledModelLoader::Errors::of<Supertonic3Error>(), download_.cancellation,
              logger_),
      bucketModels_(names::aneBuckets) {}

void Supertonic3ModelStore::loadIfNeeded() {
    const std::lock_guard guard(lock_);
    if (textEncoder_) return;
    const auto repo = Supertonic3ResourceDownloader::ensureModels(directory_, veOption_.downloadVariant(), download_);
    // Remembered beyond this call because bucket models are loaded from this folder later.
    repoDirectory_ = repo;
    const auto configFile = repo / names::configFile;
    if (platform::files::exists(download_.fileSystem(), configFile)) {
        // Bad settings do not stop the load. decode() has to return before config_ is assigned, so
        // a failure leaves the earlier values whole.
        try {
            config_ = Supertonic3Config::decode(platform::files::readText(download_.fileSystem(), configFile));
        } catch (const std::exception& error) {
            logger_.warning("Failed to decode tts.json (" + std::string(error.what()) +
                            "); using compile-time defaults");
        }
    }
    logger_.info("Loading Supertonic-3 CoreML models from " + repo.string() + "…");
    const auto start = std::chrono::steady_clock::now();
    textEncoder_ = loader_.load(repo, std::string(names::textEncoderFile), computeUnits_);
    durationPredictor_ = loader_.load(repo, std::string(names::durationPredictorFile), computeUnits_);
    vocoder_ = loader_.load(repo, std::string(names::vocoderFile), computeUnits_);
    // The dynamic variant asks for CPU and GPU through unlessCpuOnly, whereas the fp16 one takes
    // the caller's compute units as they are. The bucketed one leaves vectorEstimator_ null.
    switch (veOption_.kind()) {
    case Supertonic3VectorEstimator::Kind::dynamic:
        vectorEstimator_ =
            loader_.load(repo, names::vectorEstimatorFileFor(rawValue(veOption_.quantization()), std::nullopt),
                         unlessCpuOnly(computeUnits_, MLComputeUnits::cpuAndGPU));
        break;
    case Supertonic3VectorEstimator::Kind::fp16Dynamic:
        vectorEstimator_ = loader_.load(repo, std::string(names::vectorEstimatorFile), computeUnits_);
        break;
    case Supertonic3VectorEstimator::Kind::aneBucketed: break; // per bucket, on first use
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    logger_.info("Supertonic-3 models loaded in " + platform::decimalText(elapsed.count(), 2) + "s");
}

// The returned copy shares ownership, so a model handed out before unload() lives until its user
// lets go of it.
Supertonic3ModelStore::Model Supertonic3ModelStore::loaded(const Model& model) const {
    if (!model) throw Supertonic3Error::notInitialized();
    return model;
}

Supertonic3ModelStore::Model Supertonic3ModelStore::textEncoder() const {
    const std::lock_guard guard(lock_);
    return loaded(textEncoder_);
}

Supertonic3ModelStore::Model Supertonic3ModelStore::durationPredictor() const {
    const std::lock_guard guard(lock_);
    return loaded(durationPredictor_);
}

Supertonic3ModelStore::Model Supertonic3ModelStore::vocoder() const {
    const std::lock_guard guard(lock_);
    return loaded(vocoder_);
}

// The caller must pad its latent to the returned length. For 130 frames the bucketed variant gives
// the 256 model and paddedLength 256; the other variants give their single model and 130.
Supertonic3ModelStore::Estimator Supertonic3ModelStore::vectorEstimator(std::int64_t latentLength) {
    const std::lock_guard guard(lock_);
    if (veOption_.kind() != Supertonic3VectorEstimator::Kind::aneBucketed) {
        return {loaded(vectorEstimator_), latentLength};
    }
    const auto bucket = bucketModels_.bucketFor(latentLength);
    if (!bucket) {
        throw Supertonic3Error::inferenceFailed(
            "vector_estimator", "latent length " + std::to_string(latentLength) + " exceeds largest ANE bucket " +
                                    std::to_string(names::aneBuckets.back()) + "; use a dynamic VectorEstimator");
    }
    if (const auto* kept = bucketModels_.find(*bucket)) return {*kept, *bucket};
    if (!repoDirectory_) throw Supertonic3Error::notInitialized();
    // The load runs with lock_ held, so the first use of a bucket makes the other getters wait
    // until it is done. The lambda may read the members directly for the same reason, and must not
    // call a getter that locks.
    const auto& model = bucketModels_.model(*bucket, [&](std::int64_t size) {
        return loader_.load(*repoDirectory_,
                            names::vectorEstimatorFileFor(rawValue(veOption_.quantization()), static_cast<int>(size)),
                            unlessCpuOnly(computeUnits_, MLComputeUnits::cpuAndNeuralEngine));
    });
    return {model, *bucket};
}

std::filesystem::path Supertonic3ModelStore::repoDir() const {
    const std::lock_guard guard(lock_);
    if (!repoDirectory_) throw Supertonic3Error::notInitialized();
    return *repoDirectory_;
}

// Takes no lock here because repoDir() does, and a std::mutex must not be locked twice by one
// thread.
std::filesystem::path Supertonic3ModelStore::unicodeIndexerURL() const { return repoDir() / names::unicodeIndexerFile; }

// Returns a copy, so the caller can read the settings without the lock.
Supertonic3Config Supertonic3ModelStore::config() const {
    const std::lock_guard guard(lock_);
    return config_;
}

// Clearing textEncoder_ makes the next loadIfNeeded() load again. As repoDirectory_ stays set,
// repoDir() still answers, and a bucketed vectorEstimator() call loads its model anew instead of
// throwing.
void Supertonic3ModelStore::unload() {
    const std::lock_guard guard(lock_);
    textEncoder_.reset();
    durationPredictor_.reset();
    vocoder_.reset();
    vectorEstimator_.reset();
    bucketModels_.clear();
}

} // namespace norvox
