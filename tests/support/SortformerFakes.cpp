/*
 * Stands in for a streaming diarization model whose answers follow from the audio by simple rules.
 * toneBands finds the mel band of each test tone, sortformerModel stores those bands in the
 * bundle's parameters, and the predict function reads them back to turn band levels into
 * embeddings and embeddings into speaker probabilities. Nothing is remembered between calls: a
 * speaker is recognised in the cache or FIFO only through the embedding rows the caller passes in
 * again.
 */
#include "tests/support/SortformerFakes.hpp"

#include "Norvox/Foundation/Audio/AudioMelSpectrogram.hpp"
#include "platform/core/Json.hpp"
#include "platform/coreml/MLKernelCall.hpp"
#include "platform/coreml/MLKindContext.hpp"
#include "tests/support/FakeKindSupport.hpp"
#include "tests/support/SpeakerTones.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport::sortformer {
namespace {

using platform::Json;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLKernelCall;
using platform::coreml::MLKernelOutputs;
using platform::coreml::MLKindContext;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Predict = platform::coreml::MLFunctionKind::Predict;

constexpr std::int64_t melPerFrame = 8;
constexpr std::int64_t slots = 4;
// 5.9604645e-08 is 2 to the power -24, so this is about -16.64. It is const and not constexpr
// because std::log is not a constant expression in standard C++20.
const float silenceLevel = std::log(5.9604645e-08f); // the log-mel value of digital silence
constexpr float present = 0.99f;
constexpr float absent = 0.01f;
// Levels are differences of natural logarithms, so 4.0 is a ratio of about 55. The comparison is
// strict: a level of exactly 4.0 still counts as absent.
constexpr double levelThreshold = 4.0; // log-mel above silence that counts as the tone

// Keeps a length input between 0 and the size of its axis, so the row loops stay inside the
// arrays: a chunk length of 200 with 112 mel frames becomes 112.
std::int64_t clamped(std::int64_t value, std::int64_t limit) { return std::clamp<std::int64_t>(value, 0, limit); }

// Slot probabilities of one embedding row.
void appendPredictions(std::vector<float>& predictions, const float* row) {
    for (std::int64_t k = 0; k < slots; ++k)
        predictions.push_back(row[k] > levelThreshold ? present : absent);
}

// The values are taken in flat order, last axis fastest, so the vector must hold as many as the
// shape multiplies out to.
std::shared_ptr<MLMultiArray> arrayOf(const std::vector<float>& values, MLMultiArray::Shape shape,
                                      MLMultiArrayDataType type) {
    return fakes::filledArray(std::move(shape), type,
                              [&](std::int64_t i) { return values[static_cast<std::size_t>(i)]; });
}

Predict streaming(const MLKindContext& context) {
    const auto bands = context.parameters().at("bands").get<std::vector<std::int64_t>>();
    // The bands are captured by value, since the returned function is called after this one has
    // ended and its locals are gone.
    return [bands](const MLKernelCall& call) -> MLKernelOutputs {
        const auto& chunkArray = call.inputArray("chunk");
        const fakes::FloatReader chunk(chunkArray, "chunk");
        const auto& cacheArray = call.inputArray("spkcache");
        const fakes::FloatReader cache(cacheArray, "spkcache");
        const fakes::FloatReader fifo(call.inputArray("fifo"), "fifo");
        // The embedding width follows the cache input, so bundles with other preEncoderDims need
        // no extra parameter.
        const auto dims = cacheArray.shape()[2];
        const auto valid = clamped(fakes::firstInteger(call.inputArray("chunk_lengths")), chunkArray.shape()[1]);
        const auto cacheRows = clamped(fakes::firstInteger(call.inputArray("spkcache_lengths")), cacheArray.shape()[1]);
        const auto fifoRows =
            clamped(fakes::firstInteger(call.inputArray("fifo_lengths")), call.inputArray("fifo").shape()[1]);
        // Rounds up, so a partly filled last frame still counts: 105 valid mel frames give (105 +
        // 7) / 8 = 14 frames, the last made from a single mel frame.
        const auto frames = (valid + melPerFrame - 1) / melPerFrame;

        // Starting from zero matters: only the dimensions that have a band are written below.
        std::vector<float> embeddings(static_cast<std::size_t>(frames * dims), 0.0f);
        for (std::int64_t e = 0; e < frames; ++e) {
            // The last frame stops at the valid length. Since frames was rounded up, end - first
            // is at least 1 and the division below is never by zero.
            const auto first = e * melPerFrame, end = std::min(valid, first + melPerFrame);
            for (std::size_t k = 0; k < bands.size() && static_cast<std::int64_t>(k) < dims; ++k) {
                double sum = 0;
                for (auto f = first; f < end; ++f)
                    sum += chunk.at(0, f, bands[k]) - silenceLevel;
                // A mean below the silence level is cut to 0, so embeddings are never negative.
                embeddings[static_cast<std::size_t>(e * dims) + k] =
                    static_cast<float>(std::max(0.0, sum / static_cast<double>(end - first)));
            }
        }
        std::vector<float> predictions;
        // One scratch row serves the cache and the FIFO; its first slots are overwritten for each
        // row before they are read.
        std::vector<float> row(static_cast<std::size_t>(dims));
        const auto rowsOf = [&](const fakes::FloatReader& reader, std::int64_t count) {
            for (std::int64_t r = 0; r < count; ++r) {
                for (std::int64_t d = 0; d < std::min<std::int64_t>(slots, dims); ++d)
                    row[static_cast<std::size_t>(d)] = reader.at(0, r, d);
                appendPredictions(predictions, row.data());
            }
        };
        // The order cache, FIFO, chunk is part of the result's layout. Only valid rows are added,
        // without padding, so the chunk's predictions start at row cacheRows + fifoRows.
        rowsOf(cache, cacheRows);
        rowsOf(fifo, fifoRows);
        for (std::int64_t e = 0; e < frames; ++e)
            appendPredictions(predictions, embeddings.data() + e * dims);

        MLKernelOutputs outputs;
        // Outputs are matched by the start of their declared names, which lets one kind serve both
        // spellings. A name that matches neither prefix gets the encoder frame count.
        for (const auto& output : call.description().outputDescriptions) {
            const auto type = output.multiArrayConstraint->dataType;
            if (output.name.starts_with("speaker_preds")) {
                const auto rows = static_cast<std::int64_t>(predictions.size()) / slots;
                outputs.emplace(output.name, MLFeatureValue(arrayOf(predictions, {1, rows, slots}, type)));
            } else if (output.name.starts_with("chunk_pre_encoder_embs")) {
                outputs.emplace(output.name, MLFeatureValue(arrayOf(embeddings, {1, frames, dims}, type)));
            } else {
                outputs.emplace(output.name, MLFeatureValue(fakes::filledArray(
                                                 {1}, type, [&](std::int64_t) { return double(frames); })));
            }
        }
        return outputs;
    };
}

} // namespace

void registerSortformerFakeKinds() {
    // sortformerModel calls this for each model it makes; the flag lets the registration run once
    // per process.
    static std::once_flag once;
    std::call_once(once, [] { fakes::registerKinds({{"sortformer.fake.streaming", streaming}}); });
}

std::array<std::int64_t, 4> toneBands() {
    const auto filterbank = norvox::AudioMelSpectrogram::createMelFilterbank(512, 128, 16000, 0, 8000);
    std::array<std::int64_t, 4> bands{};
    for (std::size_t k = 0; k < bands.size(); ++k) {
        // Nearest FFT bin of the tone: 300 Hz gives 300 * 512 / 16000 = 9.6, so bin 10, and 2100
        // Hz gives 67.2, so bin 67.
        const auto bin = static_cast<std::size_t>(std::lround(diarization::speakerFrequencies[k] * 512 / 16000));
        std::int64_t best = 0;
        for (std::size_t b = 0; b < filterbank.size(); ++b) {
            // The band with the largest weight at that bin wins; on a tie the strict comparison
            // keeps the lower band.
            if (filterbank[b][bin] > filterbank[static_cast<std::size_t>(best)][bin])
                best = static_cast<std::int64_t>(b);
        }
        bands[k] = best;
    }
    return bands;
}

SortformerModelSpec SortformerModelSpec::forConfig(const norvox::SortformerConfig& config) {
    SortformerModelSpec spec;
    spec.chunkMelFrames = config.chunkMelFrames();
    spec.fifoLen = config.fifoLen;
    spec.spkcacheLen = config.spkcacheLen;
    spec.preEncoderDims = config.preEncoderDims;
    spec.metadata = {{"chunk_len", std::to_string(config.chunkLen)},
                     {"chunk_left_context", std::to_string(config.chunkLeftContext)},
                     {"chunk_right_context", std::to_string(config.chunkRightContext)},
                     {"fifo_len", std::to_string(config.fifoLen)},
                     {"spkcache_len", std::to_string(config.spkcacheLen)}};
    return spec;
}

FakeModel sortformerModel(const SortformerModelSpec& spec) {
    registerSortformerFakeKinds();
    const std::string suffix = spec.outSuffix ? "_out" : "";
    const auto bands = toneBands();
    // The output axes of length -1 are left open because the number of rows depends on the valid
    // lengths of each call.
    return FakeModel(spec.kind)
        .input("chunk", "float32", {1, spec.chunkMelFrames, 128})
        .input("chunk_lengths", "int32", {1})
        .input("spkcache", "float32", {1, spec.spkcacheLen, spec.preEncoderDims})
        .input("spkcache_lengths", "int32", {1})
        .input("fifo", "float32", {1, spec.fifoLen, spec.preEncoderDims})
        .input("fifo_lengths", "int32", {1})
        .output("speaker_preds" + suffix, "float32", {1, -1, slots})
        .output("chunk_pre_encoder_embs" + suffix, spec.embeddingType, {1, -1, spec.preEncoderDims})
        .output("chunk_pre_encoder_lengths" + suffix, "int32", {1})
        .parameters(Json{{"bands", std::vector<std::int64_t>(bands.begin(), bands.end())}}.dump())
        .metadata(Json{{"creatorDefined", spec.metadata}}.dump());
}

std::filesystem::path writeSortformerModel(const std::filesystem::path& folder, const SortformerModelSpec& spec,
                                           const std::string& name) {
    return sortformerModel(spec).writeCompiled(folder, name);
}

} // namespace testsupport::sortformer
