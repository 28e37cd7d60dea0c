#pragma once

#include "Norvox/Foundation/Audio/AudioConverter.hpp"
#include "Norvox/Foundation/Logging/AppLogger.hpp"
#include "Norvox/VAD/LocalVqeConfig.hpp"
#include "Norvox/VAD/LocalVqeStream.hpp"
#include "Norvox/VAD/VadLoadOptions.hpp"
#include "platform/coreml/MLModel.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace norvox {

// Voice enhancement (echo cancellation and noise suppression of a microphone signal against
// the far-end reference) with one LocalVQE model chosen by a LocalVqeConfig: whole signals and
// files through a fresh stream each, or streams handed out for block-by-block use.
//
// Thread safety: the configuration and the model never change after construction, so any
// number of threads may call every operation at once; each call uses its own stream, and the
// streams share only the model, which accepts concurrent predictions.
class LocalVqeManager {
public:
    static constexpr int sampleRate = 16000;                                               // Hz
    static constexpr int hopSize = 256;                                                    // samples per 16 ms frame
    static constexpr std::int64_t outputDelaySamples = LocalVqeStream::outputDelaySamples; // model latency

    // Wraps a model the caller loaded (none: a manager that is not available).
    LocalVqeManager(LocalVqeConfig config, std::shared_ptr<const platform::coreml::MLModel> model);
    // Downloads the configured model through the hub when needed and loads it (one repair
    // attempt). Throws the hub's errors, and LocalVqeError::modelLoadingFailed when the
    // loaded set lacks the model.
    static std::unique_ptr<LocalVqeManager> load(LocalVqeConfig config = LocalVqeConfig::defaultValue(),
                                                 const VadLoadOptions& options = {});
    // Loads the configured model file from `modelDirectory`; no download, nothing logged.
    // Throws LocalVqeError::modelLoadingFailed with the path and the load error.
    static std::unique_ptr<LocalVqeManager> loadFromDirectory(LocalVqeConfig config,
                                                              const std::filesystem::path& modelDirectory);

    LocalVqeManager(const LocalVqeManager&) = delete;
    LocalVqeManager& operator=(const LocalVqeManager&) = delete;

    const LocalVqeConfig& config() const { return config_; }
    bool isAvailable() const { return model_ != nullptr; }

    // The enhanced microphone signal, as long as `mic` and aligned with it. Throws
    // LocalVqeError (notInitialized, lengthMismatch, the stream's errors) and CancellationError.
    std::vector<float> process(std::span<const float> mic, std::span<const float> reference,
                               const platform::CancellationToken& token = platform::CancellationToken::none()) const;
    // The same against a silent reference.
    std::vector<float> process(std::span<const float> mic,
                               const platform::CancellationToken& token = platform::CancellationToken::none()) const;
    // Two audio files at any rate; the reference (none: silence) is padded with silence or cut
    // to the microphone's length. File errors pass through.
    std::vector<float> process(const std::filesystem::path& micFile,
                               const std::optional<std::filesystem::path>& referenceFile,
                               const platform::CancellationToken& token = platform::CancellationToken::none()) const;

    // A new stream over the model with the configured block size. Throws
    // LocalVqeError::notInitialized and the stream's creation errors.
    std::unique_ptr<LocalVqeStream> makeStream() const;

private:
    static std::filesystem::path defaultBaseDirectory();

    AppLogger logger_{"LocalVqeManager"};
    const LocalVqeConfig config_;
    const AudioConverter audioConverter_;
    const std::shared_ptr<const platform::coreml::MLModel> model_;
};

} // namespace norvox
