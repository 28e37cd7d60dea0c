#pragma once

#include "Norvox/ASR/Offline/CanaryModels.hpp"
#include "Norvox/Hub/CanaryPrecision.hpp"
#include "Norvox/Hub/ModelSetLoadOptions.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace norvox {

// Whole-recording recognition with the Canary models: 16 kHz mono audio in windows of 15 s
// overlapping by 3 s, each through the preprocessor, the encoder and a cache-less greedy
// decoder started from the task prompt; the windows' token streams are joined on their longest
// common run and turned into text. Thread safety: transcriptions on one manager run one after
// another (a call waits for the one before); separate managers may run at once.
class CanaryManager {
public:
    CanaryManager(CanaryModels models, std::vector<std::int32_t> prompt);

    // download(precision) and load of the model set, with the English transcription prompt.
    static std::unique_ptr<CanaryManager> load(CanaryPrecision precision, const ModelSetLoadOptions& options = {});

    // The text of 16 kHz mono samples of any length. Model and runtime errors pass through;
    // missing or too small model outputs throw ASRError::processingFailed. A failing window
    // fails the whole call.
    std::string transcribe(std::span<const float> audio);
    // The same for an audio file, read whole and brought to 16 kHz mono first.
    std::string transcribe(const std::filesystem::path& audioURL);

    // The join of two windows' token streams (see TokenStreamMerge.hpp).
    static std::vector<std::int32_t> mergeTokenStreams(const std::vector<std::int32_t>& prefix,
                                                       const std::vector<std::int32_t>& suffix, int windowTokens,
                                                       int minMatch);

    // The first index of the largest element in flat order; NaN never wins, and an array of
    // only -infinity and NaN gives 0.
    static std::int32_t argmax(const platform::coreml::MLMultiArray& logits);

    const CanaryModels& models() const { return models_; }
    const std::vector<std::int32_t>& prompt() const { return prompt_; }

private:
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;
    struct Preprocessed {
        Array processed;
        Array processedLength;
    };
    struct Encoded {
        Array encoder;
        std::int64_t length = 0; // valid encoder frames
    };
    struct DecoderContext {
        Array embeddings; // [1, 188, 1024], time-major
        Array mask;       // [1, 188]
    };

    std::vector<std::int32_t> transcribeWindow(std::span<const float> window) const;
    Preprocessed runPreprocessor(std::span<const float> window) const;
    Encoded runEncoder(const Preprocessed& features) const;
    DecoderContext makeDecoderContext(const Encoded& encoded) const;
    std::vector<std::int32_t> greedyDecode(const DecoderContext& context) const;
    // The decoder's sequence length: the last declared dimension of "input_ids", else 128.
    std::int64_t decoderLength() const;
    std::string detokenize(const std::vector<std::int32_t>& tokens) const;

    CanaryModels models_;
    std::vector<std::int32_t> prompt_;
    std::mutex transcribing_; // serialises transcriptions
};

} // namespace norvox
