/*
 * Loads the Nemotron networks and tokenizer, buffers incoming audio and hands it to processChunk()
 * one whole chunk at a time, then returns the transcript and clears what was accumulated.
 * operationLock_ serializes loading, decoding and resetting, while stateLock_ guards the fields
 * the getters read; where both are needed, operationLock_ is taken first. Models must be loaded
 * before process(), processBufferedAudio() or finish(), which otherwise throw notInitialized, but
 * appendAudio() may come earlier. finish() keeps the networks' state and the time base, so call
 * reset() before an unrelated recording.
 */
#include "Norvox/Streaming/StreamingNemotronAsrManager.hpp"

#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/ASR/TDT/EncoderCacheManager.hpp"
#include "Norvox/Foundation/MLArray/MLModel+Loading.hpp"
#include "Norvox/Foundation/MLArray/MLModelConfigurationUtils.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ModelNames.hpp"
#include "Norvox/Streaming/StreamingAsrUtils.hpp"
#include "platform/core/Files.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"

namespace norvox {
namespace {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// Without a requested size the 2240 ms repository is used.
Repo repository(std::optional<NemotronChunkSize> size) { return repo(size.value_or(NemotronChunkSize::ms2240)); }

// The metadata and the fused network are not listed; loadModelsLocked() uses each only if it
// exists in the folder.
const std::set<std::string>& downloadedFiles() {
    static const std::set<std::string> files{
        StreamingNemotronAsrManager::encoderFile, std::string(ModelNames::NemotronStreaming::decoderFile),
        std::string(ModelNames::NemotronStreaming::jointFile), std::string(ModelNames::NemotronStreaming::tokenizer)};
    return files;
}

} // namespace

// Loads nothing. The requested size only selects the repository loadModels() fetches; it does not
// change config_.
StreamingNemotronAsrManager::StreamingNemotronAsrManager(
    std::shared_ptr<platform::coreml::MLModelConfiguration> configuration,
    std::optional<NemotronChunkSize> requestedChunkSize, const ModelHub& hub)
    : requestedChunkSize_(requestedChunkSize), hub_(hub),
      mlConfiguration_(configuration
                           ? std::move(configuration)
                           : MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits::cpuAndNeuralEngine)) {}

// Names the chunk length of config_, not the requested one, so the two can differ before a load.
std::string StreamingNemotronAsrManager::displayName() const {
    const std::lock_guard lock(stateLock_);
    return "Nemotron 0.6B (" + std::to_string(config_.chunkMs) + "ms)";
}

// Returns a copy, which stays consistent while a later load replaces config_.
NemotronStreamingConfig StreamingNemotronAsrManager::config() const {
    const std::lock_guard lock(stateLock_);
    return config_;
}

std::shared_ptr<platform::coreml::MLModelConfiguration> StreamingNemotronAsrManager::mlConfiguration() const {
    const std::lock_guard lock(stateLock_);
    return mlConfiguration_;
}

void StreamingNemotronAsrManager::loadModelsFrom(const fs::path& folder) {
    const std::lock_guard lock(operationLock_);
    loadModelsLocked(folder);
}

// The caller holds operationLock_. The configuration comes first because the mel extractor, the
// cache shapes and the probe input are all sized from it.
void StreamingNemotronAsrManager::loadModelsLocked(const fs::path& folder) {
    logger_.info("Loading Nemotron CoreML models from " + folder.string() + "...");
    const auto metadata = folder / ModelNames::NemotronStreaming::metadata;
    // Without a metadata file config_ keeps its present values, whether defaults or those of an
    // earlier load.
    if (platform::files::exists(hub_.fileSystem(), metadata)) {
        auto loaded = NemotronStreamingConfig::fromMetadata(metadata, hub_.fileSystem());
        // Validated before it is stored, so a refused file leaves config_ unchanged.
        loaded.validate();
        {
            // Writers of config_ hold both locks, so code under either one can read it.
            const std::lock_guard lock(stateLock_);
            config_ = std::move(loaded);
        }
        logger_.info("Loaded config: " + std::to_string(config_.chunkMs) + "ms chunks, " +
                     std::to_string(config_.chunkMelFrames) + " mel frames");
    }
    melExtractor_.emplace(config_.melFeatures);

    const auto& configuration = *mlConfiguration_;
    encoder_ = loadModelBundle(folder / encoderFile, configuration);
    decoder_ = loadModelBundle(folder / ModelNames::NemotronStreaming::decoderFile, configuration);
    joint_ = loadModelBundle(folder / ModelNames::NemotronStreaming::jointFile, configuration);
    // A fused network of an earlier folder must not run beside this folder's models.
    decoderJoint_.reset();
    if (platform::files::exists(hub_.fileSystem(), folder / fusedFile)) {
        decoderJoint_ = loadModelBundle(folder / fusedFile, configuration);
        logger_.info("Loaded fused decoder_joint (B1) \xE2\x80\x94 merged inner-loop path enabled");
    }
    // Read from disk before taking stateLock_, so getters wait only for the pointer to be
    // replaced.
    auto tokenizer =
        std::make_shared<const Tokenizer>(folder / ModelNames::NemotronStreaming::tokenizer, hub_.fileSystem());
    {
        const std::lock_guard lock(stateLock_);
        tokenizer_ = std::move(tokenizer);
    }

    // The probe needs caches in the shapes of the new configuration and throws if there are none.
    resetStates();
    if (!encoderProducesNonZeroOutput()) throw ASRError::encoderInstantiationFailed(zeroEncoderText);
    // Decoding then starts from new arrays instead of those the probe handed to the encoder.
    resetStates();
    logger_.info("Nemotron models loaded successfully (" + std::to_string(config_.chunkMs) + "ms chunks).");
}

void StreamingNemotronAsrManager::loadModels(const LoadOptions& options) {
    if (options.configuration) {
        // loadModelsLocked() reads the pointer under operationLock_ and mlConfiguration() under
        // stateLock_, so replacing it takes both. The new configuration stays in place even if the
        // download then fails.
        const std::lock_guard operation(operationLock_);
        const std::lock_guard state(stateLock_);
        mlConfiguration_ = options.configuration;
    }
    const auto root = options.modelsRoot.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
    const auto repo = repository(requestedChunkSize_);
    const auto modelFolder = root / folderName(repo);
    ModelLoadOptions hubOptions;
    hubOptions.progressHandler = options.progressHandler;
    hubOptions.cancellation = options.cancellation;
    hubOptions.hub = &hub_;
    // The download runs without the lock, so the engine stays responsive; the load takes it.
    ModelHub::loadWithRecovery(repo, root, downloadedFiles(), hubOptions, [&] { loadModelsFrom(modelFolder); });
}

// Runs the encoder once on an invented mel input and looks for any value other than zero. The
// cache outputs are ignored and no member is assigned; a false result makes the load fail.
bool StreamingNemotronAsrManager::encoderProducesNonZeroOutput() const {
    if (!encoder_ || !cacheChannel_ || !cacheTime_ || !cacheLen_) throw ASRError::notInitialized();
    auto mel = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, config_.melFeatures, config_.totalMelFrames},
                                              MLMultiArrayDataType::float32);
    auto* values = static_cast<float*>(mel->dataPointer());
    for (std::int64_t k = 0; k < mel->count(); ++k) {
        // A repeating ramp from 0.10 to 0.26, so no input value is zero: k = 20 gives 20 % 17 = 3
        // and therefore 0.13.
        const float step = static_cast<float>(k % 17) * 0.01f;
        values[k] = step + 0.1f;
    }
    auto length = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1}, MLMultiArrayDataType::int32);
    length->setValue(0, config_.totalMelFrames);
    const MLDictionaryFeatureProvider input({{"mel", MLFeatureValue(mel)},
                                             {"mel_length", MLFeatureValue(length)},
                                             {"cache_channel", MLFeatureValue(cacheChannel_)},
                                             {"cache_time", MLFeatureValue(cacheTime_)},
                                             {"cache_len", MLFeatureValue(cacheLen_)}});
    const auto output = encoder_->prediction(input);
    const auto encoded = output->featureValue("encoded");
    if (!encoded || !encoded->multiArrayValue()) {
        throw ASRError::processingFailed("Encoder probe produced no `encoded` output");
    }
    const auto& array = *encoded->multiArrayValue();
    // Stops at the first nonzero value; only an all-zero output is scanned to its end.
    for (std::int64_t k = 0; k < array.count(); ++k) {
        // A NaN compares unequal to 0 and so counts as output.
        if (array.value(k) != 0) return true;
    }
    return false;
}

// Replaces the encoder caches and decoder state with new arrays sized from config_, so it also
// works with no models loaded. The audio buffer, transcript and time base are left to
// resetLocked().
void StreamingNemotronAsrManager::resetStates() {
    auto caches = EncoderCacheManager::createInitialCaches({config_.cacheChannelShape, config_.cacheTimeShape, {1}});
    cacheChannel_ = std::move(caches.channel);
    cacheTime_ = std::move(caches.time);
    cacheLen_ = std::move(caches.len);
    cacheLen_->setValue(0, 1);
    // Null means that no chunk came before, and processChunk() passes it on as such.
    melCache_.reset();
    const std::vector<std::int64_t> stateShape{config_.decoderLayers, 1, config_.decoderHidden};
    hState_ = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::float32);
    cState_ = EncoderCacheManager::createZeroArray(stateShape, MLMultiArrayDataType::float32);
    // The blank doubles as the start token: the first decode step after a reset has no emitted
    // token to feed in.
    lastToken_ = config_.blankIdx;
}

// Only stores the samples, so it works before the models are loaded; processBufferedAudio() or
// finish() decodes them. Buffers appended by several threads at once are stored in the order the
// threads get the lock.
void StreamingNemotronAsrManager::appendAudio(const platform::audio::PCMBuffer& buffer) {
    // Converted before taking the lock: the converter is stateless and conversion is the slow part.
    const auto samples = audioConverter_.resampleBuffer(buffer);
    const std::lock_guard lock(operationLock_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

// The result is always empty. Text arrives through the partial callback, getPartialTranscript() or
// finish().
std::string StreamingNemotronAsrManager::process(const platform::audio::PCMBuffer& buffer) {
    const std::lock_guard lock(operationLock_);
    // Checked before the samples are stored, so a call without models leaves the audio buffer
    // unchanged.
    requireDecoder();
    const auto samples = audioConverter_.resampleBuffer(buffer);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    decodeWholeChunks();
    return {};
}

void StreamingNemotronAsrManager::processBufferedAudio() {
    const std::lock_guard lock(operationLock_);
    decodeWholeChunks();
}

void StreamingNemotronAsrManager::requireDecoder() const {
    if (!melExtractor_ || !encoder_ || !decoder_ || !joint_) throw ASRError::notInitialized();
}

// Decodes as many whole chunks as the buffer holds and keeps the rest: with chunks of 1000 samples
// and 2500 buffered, two are decoded and 500 wait for more audio. The caller holds operationLock_.
void StreamingNemotronAsrManager::decodeWholeChunks() {
    requireDecoder();
    // Must be above zero, or the loop below would never end.
    const auto chunk = static_cast<std::size_t>(config_.chunkSamples());
    // Chunks are read at an advancing offset and the decoded front is erased once, so a long
    // backlog costs one pass; a failed chunk stays at the front.
    std::size_t consumed = 0;
    const auto eraseConsumed = [&] {
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
    };
    try {
        while (audioBuffer_.size() - consumed >= chunk) {
            // The span points into audioBuffer_, which must not change during the call. Erasing
            // waits until the loop is over, and appendAudio() waits for operationLock_.
            processChunk(std::span<const float>(audioBuffer_).subspan(consumed, chunk));
            // Advanced only after success, so if the third chunk throws, the first two are erased
            // and the third is now at the front.
            consumed += chunk;
        }
    } catch (...) {
        eraseConsumed();
        throw;
    }
    eraseConsumed();
}

std::string StreamingNemotronAsrManager::finish() { return finishWithTokenTimings().first; }

std::pair<std::string, std::vector<TokenTiming>> StreamingNemotronAsrManager::finishWithTokenTimings() {
    const std::lock_guard lock(operationLock_);
    // transcriptLocked() dereferences the tokenizer without a check of its own.
    if (!tokenizer_) throw ASRError::notInitialized();
    requireDecoder();
    // Every whole chunk, then the rest padded: audio appended without processBufferedAudio()
    // is decoded, not dropped.
    StreamingAsrUtils::processRemainingAudio(audioBuffer_, static_cast<std::size_t>(config_.chunkSamples()),
                                             [this](std::span<const float> chunk) { processChunk(chunk); });
    // Built before the ids are cleared below. operationLock_ keeps writers out, so stateLock_ is
    // not needed for reading here.
    auto text = transcriptLocked();
    lastFinishTokenTimings_ = accumulatedTokenTimings_;
    {
        const std::lock_guard state(stateLock_);
        accumulatedTokenIds_.clear();
        accumulatedTokenTimings_.clear();
    }
    return {std::move(text), lastFinishTokenTimings_};
}

void StreamingNemotronAsrManager::reset() {
    const std::lock_guard lock(operationLock_);
    resetLocked();
}

// The caller holds operationLock_; cleanup() comes here instead of to reset(), which would lock it
// a second time. Loaded models stay. A failure to make new state arrays is logged and not thrown,
// so cleanup() still goes on to release everything.
void StreamingNemotronAsrManager::resetLocked() {
    audioBuffer_.clear();
    {
        const std::lock_guard state(stateLock_);
        accumulatedTokenIds_.clear();
        accumulatedTokenTimings_.clear();
    }
    lastFinishTokenTimings_.clear();
    processedChunks_ = 0;
    // Token times start again from 0 s.
    absoluteFrameBase_ = 0;
    try {
        resetStates();
    } catch (const std::exception& error) {
        logger_.error(std::string("Failed to reset states: ") + error.what());
    }
}

void StreamingNemotronAsrManager::cleanup() {
    const std::lock_guard lock(operationLock_);
    // Comes before the releases because it creates new caches and state arrays; in the reverse
    // order those would remain allocated. The configuration and callback are kept, so models can
    // be loaded again.
    resetLocked();
    melExtractor_.reset();
    encoder_.reset();
    decoder_.reset();
    joint_.reset();
    decoderJoint_.reset();
    {
        // getPartialTranscript() tests and uses the tokenizer under this lock, so it cannot vanish
        // between the two.
        const std::lock_guard state(stateLock_);
        tokenizer_.reset();
    }
    cacheChannel_.reset();
    cacheTime_.reset();
    cacheLen_.reset();
    melCache_.reset();
    hState_.reset();
    cState_.reset();
    logger_.info("StreamingNemotronAsrManager resources cleaned up");
}

// Waits for a running operation, so the callback never changes in the middle of a chunk. An empty
// one turns partial results off.
void StreamingNemotronAsrManager::setPartialCallback(TranscriptCallback callback) {
    const std::lock_guard lock(operationLock_);
    partialCallback_ = std::move(callback);
}

// Takes stateLock_ alone, so it answers while a chunk is being decoded, with the text up to the
// last completed chunk. Without a tokenizer the result is empty.
std::string StreamingNemotronAsrManager::getPartialTranscript() const {
    const std::lock_guard lock(stateLock_);
    return tokenizer_ ? transcriptLocked() : std::string();
}

// Covers the tokens since the last finish or reset, so it is empty right after finish().
std::vector<TokenTiming> StreamingNemotronAsrManager::getTokenTimings() const {
    const std::lock_guard lock(stateLock_);
    return accumulatedTokenTimings_;
}

// The caller holds stateLock_ or operationLock_ and has checked that tokenizer_ is set. All
// accumulated ids are decoded on each call, so the cost grows with the transcript.
std::string StreamingNemotronAsrManager::transcriptLocked() const {
    return StreamingAsrUtils::decodeTokens(accumulatedTokenIds_, *tokenizer_);
}

} // namespace norvox
