#pragma once

#include "Norvox/ASR/Offline/ParaformerModels.hpp"
#include "Norvox/ASR/Offline/TimestampedSegment.hpp"
#include "platform/coreml/MLMultiArray.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace norvox {

// Whole-recording recognition of Chinese speech with the Paraformer models in one pass:
// features, encoder frames (at most 512: longer audio is cut with a warning), one weight per
// frame, integrate-and-fire into acoustic embeddings (at most 128), one decoder run, text; or
// the same timed per token. Model outputs too small to read throw ASRError::processingFailed.
// Thread safety: recognitions on one manager run one after another; the static routines are
// pure and run anywhere.
class ParaformerManager {
public:
    explicit ParaformerManager(ParaformerModels models);

    // ParaformerModels::downloadAndLoad, wrapped in a manager.
    static std::unique_ptr<ParaformerManager> load(ParaformerPrecision precision,
                                                   const ModelSetLoadOptions& options = {});

    std::string transcribe(std::span<const float> audio);
    std::string transcribe(const std::filesystem::path& audioURL);
    std::vector<TimestampedSegment> transcribeWithTimestamps(std::span<const float> audio);
    std::vector<TimestampedSegment> transcribeWithTimestamps(const std::filesystem::path& audioURL);

    // The indices at which the running sum of `alphas` reaches `threshold` (1.0 is taken off
    // at each fire).
    static std::vector<int> cifWoHiddenFireIndices(std::span<const float> alphas, float threshold);
    // One RMS value per full hop of int(sampleRate × hopSec) samples; none when a hop is not shorter than the audio.
    static std::vector<float> energyEnvelope(std::span<const float> audio, double sampleRate, double hopSec);
    // Each value the mean of its neighbours within window / 2; unchanged for a window below 2 or not below the count.
    static std::vector<float> smooth(const std::vector<float>& values, int window);
    // The sorted value at ⌊q × (count − 1)⌋; 0 for none.
    static float percentile(std::vector<float> values, float q);
    // Timed segments of decoded pieces from the frames' weights (fires at 20 ms) and the loud
    // stretches of the samples (10 ms envelope frames); pieces ending in "@@" join the next.
    static std::vector<TimestampedSegment> timestamps(const std::vector<std::string>& tokens,
                                                      const std::vector<float>& alphas, std::span<const float> audio);

    const ParaformerModels& models() const { return models_; }

private:
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;
    // What one pass gives up to the decoder.
    struct Pass {
        std::vector<std::vector<float>> rows; // T encoder rows
        std::vector<float> alphas;            // T weights
        std::vector<std::vector<float>> embeds;
        int tokenCount = 0; // K
    };

    Pass runPass(std::span<const float> audio) const;
    Array runPreprocessor(std::span<const float> audio) const;
    Array runEncoder(const platform::coreml::MLMultiArray& features, int validLen, int bucket) const;
    std::vector<float> runCifAlphas(const Array& encOut, int validLen) const;
    static std::vector<std::vector<float>> rows(const platform::coreml::MLMultiArray& encOut, int count, int dim);
    Array runDecoder(const Pass& pass) const;
    // The decoded ids of the first K rows that have text: above 2 and in the vocabulary.
    std::vector<std::string> tokenPieces(const platform::coreml::MLMultiArray& logits, int tokenCount) const;
    std::string decode(const platform::coreml::MLMultiArray& logits, int tokenCount) const;
    std::vector<TimestampedSegment> decodeWithTimestamps(const platform::coreml::MLMultiArray& logits, int tokenCount,
                                                         const std::vector<float>& alphas,
                                                         std::span<const float> audio) const;

    ParaformerModels models_;
    std::mutex recognising_; // serialises recognitions
};

} // namespace norvox
