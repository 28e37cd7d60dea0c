#pragma once

#include "Norvox/Foundation/Audio/AudioConverter.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/Foundation/MLArray/ANEMemoryOptimizer.hpp"
#include "Norvox/VAD/CandidateSilence.hpp"
#include "Norvox/VAD/VadConfig.hpp"
#include "Norvox/VAD/VadLoadOptions.hpp"
#include "Norvox/VAD/VadResult.hpp"
#include "Norvox/VAD/VadSegment.hpp"
#include "Norvox/VAD/VadSegmentationConfig.hpp"
#include "Norvox/VAD/VadState.hpp"
#include "Norvox/VAD/VadStreamResult.hpp"
#include "Norvox/VAD/VadStreamState.hpp"
#include "platform/audio/PCMBuffer.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace norvox {

// The voice activity detector: one recurrent model (the unified 256 ms Silero form) that turns
// 16 kHz mono audio into one speech probability per 4096-sample chunk, with the whole-signal
// entry points, offline speech segmentation and streaming speech events built on it. The
// recurrent state lives with the caller (VadState, VadStreamState), never in the manager.
//
// Thread safety: every model operation holds the manager's operation lock for its whole
// duration, so calls from several threads run one at a time (the three pooled model inputs
// are shared by all calls). The configuration and the model never change after construction;
// segmentation of results already computed reads only them and takes no lock.
class VadManager {
public:
    static constexpr int sampleRate = 16000; // samples per second the model expects
    static constexpr int chunkSize = 4096;   // new samples per model call (256 ms)

    // Wraps a model the caller loaded (none: a manager that is not available); logs
    // "VAD initialized with provided model".
    VadManager(VadConfig config, std::shared_ptr<const platform::coreml::MLModel> vadModel);
    // Loads the model through the hub under `modelDirectory` (none: the data folder's
    // "Norvox"), into its "Models" folder, with one repair attempt. Throws the hub's errors and
    // VadError::modelLoadingFailed when the loaded set lacks the model.
    static std::unique_ptr<VadManager> load(VadConfig config = VadConfig::defaultValue(),
                                            const std::optional<std::filesystem::path>& modelDirectory = std::nullopt,
                                            const VadLoadOptions& options = {});

    VadManager(const VadManager&) = delete;
    VadManager& operator=(const VadManager&) = delete;

    const VadConfig& config() const { return config_; }
    const VadConfig& currentConfig() const { return config_; }
    bool isAvailable() const { return vadModel_ != nullptr; }

    // One model call on a chunk fitted to 4096 samples (longer: its first 4096; shorter:
    // extended by repeating its last sample; empty: zeros), from `inputState` (none: the
    // initial state). Throws VadError (notInitialized, modelProcessingFailed).
    VadResult processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState = std::nullopt);
    // The whole signal in consecutive 4096-sample chunks, the state carried from chunk to
    // chunk; empty for an empty signal. The first error is thrown; no partial list.
    std::vector<VadResult> processAudioSamples(std::span<const float> samples);
    // 16 kHz mono samples, used directly.
    std::vector<VadResult> process(std::span<const float> samples);
    // A file, converted to 16 kHz mono first (conversion errors pass through).
    std::vector<VadResult> process(const std::filesystem::path& file);
    // A buffer, converted to 16 kHz mono first (conversion errors pass through).
    std::vector<VadResult> process(const platform::audio::PCMBuffer& buffer);

    // Speech segments of 16 kHz mono samples (the model pass, then the segmentation below).
    std::vector<VadSegment> segmentSpeech(std::span<const float> samples, const VadSegmentationConfig& config);
    // Speech segments from results already computed, one per 4096-sample chunk in order, of a
    // signal of `totalSamples` samples. Never throws.
    std::vector<VadSegment> segmentSpeech(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                          const VadSegmentationConfig& config) const;
    // The samples of each speech segment.
    std::vector<std::vector<float>> segmentSpeechAudio(std::span<const float> samples,
                                                       const VadSegmentationConfig& config);

    // A fresh stream state (VadStreamState::initial()).
    VadStreamState makeStreamState() const { return VadStreamState::initial(); }
    // One chunk of a live stream: a model call and the two-threshold state machine with its
    // silence timer; at most one event. With `returnSeconds` the event's time is rounded to
    // `timeResolution` decimal places, which must then lie in 0 ... 15; the state's positions
    // must lie in 0 ... 2^62 (std::invalid_argument before any work otherwise). An error
    // leaves `state` the one to use.
    VadStreamResult processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                          const VadSegmentationConfig& config, bool returnSeconds, int timeResolution);

private:
    using SampleRange = std::pair<std::int64_t, std::int64_t>; // half-open [start, end) in samples

    struct Loaded {};
    VadManager(Loaded, VadConfig config, std::shared_ptr<const platform::coreml::MLModel> vadModel);

    static std::filesystem::path getDefaultBaseDirectory();

    // The operations above, with the operation lock held by the caller.
    VadResult processChunkLocked(std::span<const float> chunk, const std::optional<VadState>& inputState);
    std::vector<VadResult> processAudioSamplesLocked(std::span<const float> samples);

    // One prediction: probability, next hidden state, next cell state. Every failure is
    // logged and thrown as VadError::modelProcessingFailed.
    struct Prediction {
        float probability;
        std::vector<float> hiddenState;
        std::vector<float> cellState;
    };
    Prediction processUnifiedModel(std::span<const float> chunk, const VadState& inputState,
                                   const platform::coreml::MLModel& model);
    Prediction predict(std::span<const float> chunk, const VadState& inputState,
                       const platform::coreml::MLModel& model);
    // The first name of `names` that is a multi-array feature of the provider, else the first
    // feature whose lower-cased name contains a lower-cased name of the list (in list order).
    static std::shared_ptr<platform::coreml::MLMultiArray>
    featureValue(const platform::coreml::MLFeatureProvider& provider, const std::vector<std::string>& names);

    std::vector<SampleRange> detectSpeechSampleRanges(const std::vector<float>& probabilities,
                                                      std::int64_t audioLengthSamples, float threshold,
                                                      const VadSegmentationConfig& config) const;

    AppLogger logger_{"VadManager"};
    const VadConfig config_;
    const AudioConverter audioConverter_;
    ANEMemoryOptimizer memoryOptimizer_; // the three pooled model inputs; used under operationLock_
    const std::shared_ptr<const platform::coreml::MLModel> vadModel_;
    std::mutex operationLock_; // held by every model operation
};

} // namespace norvox
