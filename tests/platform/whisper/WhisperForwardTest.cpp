#include "platform/whisper/WhisperDecoder.hpp"
#include "platform/whisper/WhisperEncoder.hpp"
#include "platform/whisper/WhisperMel.hpp"
#include "platform/whisper/WhisperModel.hpp"

#include "tests/platform/whisper/KernelSets.hpp"
#include "tests/platform/whisper/NoiseSamples.hpp"
#include "tests/platform/whisper/WhisperReference.hpp"
#include "tests/support/TempHome.hpp"
#include "tests/support/TinyWhisperModel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace platform::whisper;
using testsupport::TinyWhisperConfig;
using testsupport::TinyWhisperModel;

namespace {

template <typename A, typename B> double largestDifference(const A& a, const B& b) {
    double largest = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        largest = std::max(largest, std::fabs(double(a[i]) - double(b[i])));
    return largest;
}

struct ForwardCase {
    const char* name;
    TinyWhisperConfig config;
};

std::vector<ForwardCase> forwardCases() {
    TinyWhisperConfig f32;
    f32.matrixType = 0;
    TinyWhisperConfig largeV3; // 128 mel bins, the larger vocabulary, float16 matrices
    largeV3.hparams = {51866, 6, 24, 3, 2, 16, 24, 3, 1, 128, 1};
    largeV3.seed = 7;
    std::vector<ForwardCase> cases{{"float32", f32}, {"float16, 128 mels", largeV3}};
    // The block types need rows of whole blocks: width 32, with the matrices scaled down by
    // the square root of the doubled width, so that a layer amplifies as much as at width 16.
    // With one decoder head its columns are whole blocks of the output projections, with two
    // they are not.
    const std::pair<const char*, std::int32_t> blockTypes[] = {
        {"q4_0", 2}, {"q4_1", 3}, {"q5_0", 6}, {"q5_1", 7}, {"q8_0", 8}};
    for (const auto& [name, type] : blockTypes) {
        TinyWhisperConfig config;
        config.hparams = {51865, 8, 32, 2, 2, 16, 32, type % 2 ? 1 : 2, 2, 80, type};
        config.matrixType = type;
        config.weightScale = 0.5f / std::sqrt(2.0f);
        config.seed = static_cast<std::uint32_t>(type);
        cases.push_back({name, config});
    }
    // Width 128: rows of whole groups of four blocks, so that the per-token q5_1 matrices are
    // kept as q5_1_planar where the best kernel set multiplies that layout.
    TinyWhisperConfig planar;
    planar.hparams = {51865, 8, 128, 2, 2, 16, 128, 2, 2, 80, 7};
    planar.matrixType = 7;
    planar.weightScale = 0.5f / std::sqrt(8.0f);
    planar.seed = 17;
    cases.push_back({"q5_1, width 128", planar});
    return cases;
}

} // namespace

TEST(WhisperForward, MelEncoderAndDecoderMatchThePlainComputation) {
    for (const auto& c : forwardCases()) {
        SCOPED_TRACE(c.name);
        const TinyWhisperModel file(c.config);
        testsupport::TempDir dir;
        file.write(dir / "m.bin");
        const auto model = WhisperModel::load(dir / "m.bin");
        const auto& h = model->hparams();
        if (c.config.hparams.nTextState % 128 == 0 && c.config.matrixType == 7) {
            const auto expected = RowKernels::best().planarProducts ? TensorType::q5_1_planar : TensorType::q5_1;
            EXPECT_EQ(model->weights().decoderLayers[0].mlp0.weight.type(), expected);
            EXPECT_EQ(model->weights().decoderLayers[0].crossAttn.key.weight.type(), TensorType::q5_1);
        }

        // A sine burst, then quiet, then noise: real spectra, silence and the clamp.
        auto samples = noiseSamples(3000, 3);
        for (std::size_t i = 0; i < 1200; ++i)
            samples[i] = 0.5f * std::sin(0.07f * i);
        std::fill(samples.begin() + 1200, samples.begin() + 1800, 0.0f);
        const std::size_t padding = 2 * h.nAudioCtx * WhisperMel::hop;
        platform::accelerate::ComputePool pool(3);
        const auto mel = WhisperMel::compute(model->melFilters(), h.nMels, samples, padding, pool);
        const auto expectedMel = reference::logMel(file, samples, padding);
        ASSERT_EQ(mel.data.size(), expectedMel.size());
        EXPECT_EQ(mel.nFrames, static_cast<int>((samples.size() + padding) / 160));
        EXPECT_LT(largestDifference(mel.data, expectedMel), 2e-4);

        const float* window = mel.data.data() + 4 * h.nMels; // a window that starts at frame 4
        const auto encoded = whisperEncode(*model, window, pool);
        const auto expectedEncoded = reference::encode(file, window);
        EXPECT_LT(largestDifference(encoded, expectedEncoded), 1e-3);
        for (const RowKernels* kernels : kernelSets()) {
            EXPECT_LT(largestDifference(whisperEncode(*model, window, pool, *kernels), expectedEncoded), 1e-3)
                << kernels->name;
        }

        // Prompt in one call, then one token per call through the cache, with every kernel set.
        for (const RowKernels* kernels : kernelSets()) {
            SCOPED_TRACE(kernels->name);
            WhisperDecoder decoder(*model, encoded, pool, *kernels);
            std::vector<int> tokens{50258, 50259, 50359, 50363};
            auto logits = decoder.decode(tokens);
            EXPECT_LT(largestDifference(logits, reference::logits(file, expectedEncoded, tokens)), 2e-3);
            for (int token : {4, 5, 31, 51000}) {
                tokens.push_back(token);
                logits = decoder.decode(std::span(&token, 1));
                EXPECT_LT(largestDifference(logits, reference::logits(file, expectedEncoded, tokens)), 2e-3) << token;
            }
            EXPECT_EQ(decoder.position(), 8);
            // A new sequence over the same window reuses nothing of the old one.
            decoder.reset();
            const int sot = 50258;
            EXPECT_LT(
                largestDifference(decoder.decode(std::span(&sot, 1)), reference::logits(file, expectedEncoded, {sot})),
                2e-3);
        }
    }
}

TEST(WhisperForward, ResultsDoNotDependOnTheThreadCount) {
    struct Case {
        std::int32_t type;
        std::int32_t width, heads;
    };
    // q5_1 at width 128 also in q5_1_planar where the best set multiplies it, with heads of 16
    // values (not whole blocks of the split vector).
    const Case cases[] = {{0, 64, 2}, {1, 64, 2}, {2, 64, 2}, {3, 64, 2},
                          {6, 64, 2}, {7, 64, 2}, {8, 64, 2}, {7, 128, 8}};
    for (const auto [type, width, heads] : cases) {
        SCOPED_TRACE(std::to_string(type) + " " + std::to_string(width));
        // Long enough for several parts of every cut: 300 encoder positions are two runs of the
        // cross-attention, a width of 64 and its MLP several parts of rows.
        TinyWhisperConfig config;
        config.hparams = {51865, 300, width, 2, 1, 16, width, heads, 1, 80, type};
        config.matrixType = type;
        config.weightScale = 0.25f;
        const TinyWhisperModel file(config);
        testsupport::TempDir dir;
        file.write(dir / "m.bin");
        const auto model = WhisperModel::load(dir / "m.bin");
        const auto samples = noiseSamples(40000, 4);
        struct Run {
            std::vector<float> mel, encoded, logits;
        };
        auto run = [&](int threads) {
            platform::accelerate::ComputePool pool(threads);
            Run r;
            r.mel =
                WhisperMel::compute(model->melFilters(), 80, samples, std::size_t{600} * WhisperMel::hop, pool).data;
            r.encoded = whisperEncode(*model, r.mel.data(), pool);
            WhisperDecoder decoder(*model, r.encoded, pool);
            const std::vector<int> prompt{50258, 50259, 50359, 50363};
            decoder.decode(prompt);
            for (const int token : {7, 300}) {
                const auto logits = decoder.decode(std::span(&token, 1));
                r.logits.insert(r.logits.end(), logits.begin(), logits.end());
            }
            return r;
        };
        const auto one = run(1);
        for (const int threads : {2, 8}) {
            const auto many = run(threads);
            EXPECT_EQ(one.mel, many.mel) << threads;
            EXPECT_EQ(one.encoded, many.encoded) << threads;
            EXPECT_EQ(one.logits, many.logits) << threads;
        }
    }
}

TEST(WhisperForward, DecoderRefusesTokensBeyondItsContextOrVocabulary) {
    const TinyWhisperModel file;
    testsupport::TempDir dir;
    file.write(dir / "m.bin");
    const auto model = WhisperModel::load(dir / "m.bin");
    platform::accelerate::ComputePool pool(1);
    WhisperDecoder decoder(*model, std::vector<float>(8 * 16, 0.1f), pool);
    const std::vector<int> tooMany(17, 1);
    EXPECT_THROW(decoder.decode(tooMany), std::length_error);
    const int outside = 51865;
    EXPECT_THROW(decoder.decode(std::span(&outside, 1)), std::out_of_range);
    EXPECT_EQ(decoder.position(), 0);
}
