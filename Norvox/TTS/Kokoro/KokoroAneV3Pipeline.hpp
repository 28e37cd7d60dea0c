#pragma once

#include "Norvox/TTS/Kokoro/KokoroAneV3NativeSource.hpp"
#include "platform/core/CancellationToken.hpp"
#include "platform/core/FileSystem.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "platform/dispatch/Clock.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace norvox {

// The v3 synthesis back end of the Kokoro engine: token ids, one 256-value style row (timbre
// half, then prosody half) and a speed become 24 kHz mono samples. Fixed-shape text-encoder and
// decoder models, one per size bucket, run whenever a bucket fits (inputs padded with a 0/1
// mask, outputs cut back); flexible models are the fallback. The fast path feeds its generator a
// harmonic excitation computed on the CPU (KokoroAneV3NativeSource).
// Thread safety: synthesize() may be called from any thread; one synthesis runs at a time (the
// others wait on the pipeline's lock). Everything else is fixed at construction.
class KokoroAneV3Pipeline {
public:
    struct Result {
        std::vector<float> samples;                   // 600 × acousticFrames finite samples
        int acousticFrames = 0;                       // T, 2 ... 2000
        std::vector<std::int32_t> predictedDurations; // frames per input id, each at least 1
        std::map<std::string, double> timings;        // ms per model key called, plus "NativeSource"
        bool usedFastVocoder = false;                 // a decoder bucket made the samples
    };

    // Loads "native-source.json" from `fast`, finds the text buckets ("KokoroAlbert_<N>" in
    // `fast`) and decoder buckets ("KokoroDecoderPre_<N>" in `decoder`), and opens every model;
    // a package without its compiled bundle is compiled once and the bundle kept beside it.
    // Throws KokoroAneV3Error::missingModel for a missing model or no buckets; file, JSON and
    // model errors pass through.
    KokoroAneV3Pipeline(platform::files::FileSystem& files, const std::filesystem::path& base,
                        const std::filesystem::path& fast, const std::filesystem::path& decoder,
                        const platform::dispatch::Clock& clock = platform::dispatch::Clock::system());

    // One utterance: 2 ... 512 ids in 0 ... 177, a finite style row of 256 values and a speed in
    // the positive half-precision range, else KokoroAneV3Error::invalidInput. The token is
    // checked before each model call (platform::CancellationError).
    Result synthesize(std::span<const std::int32_t> inputIds, std::span<const float> style, float speed,
                      const platform::CancellationToken& token = {}) const;

    // A float16 rank-2 or rank-3 array of batch 1 with its last dimension cut or padded with
    // zeros to `length` (bits copied unchanged); anything else is invalidInput "Invalid resize shape".
    static std::shared_ptr<platform::coreml::MLMultiArray> resizeTime(const platform::coreml::MLMultiArray& array,
                                                                      std::int64_t length);

    const std::vector<int>& albertBuckets() const { return albertBuckets_; }
    const std::vector<int>& decoderBuckets() const { return decoderBuckets_; }

private:
    std::map<std::string, std::shared_ptr<platform::coreml::MLModel>> models_;
    std::vector<int> albertBuckets_;
    std::vector<int> decoderBuckets_;
    KokoroAneV3NativeSource source_;
    const platform::dispatch::Clock& clock_;
    mutable std::mutex lock_;
};

} // namespace norvox
