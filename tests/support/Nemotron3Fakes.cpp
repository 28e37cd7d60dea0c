/*
 * Provides diarization model kernels whose speaker probabilities follow directly from the energy
 * in chosen mel bands, and writes the models and side files to disk. nemotron3Model declares the
 * inputs and outputs from the configuration and passes the bands, threshold and padding choice as
 * JSON parameters; ruleOf reads them back when a kernel is created. The monolithic kernel averages
 * mel frames into embeddings and packs them behind the cache and FIFO rows, while the split kernel
 * takes rows already packed, and both finish in predictionOutputs. Building a model also registers
 * the kinds, so callers need no separate step.
 */
#include "tests/support/Nemotron3Fakes.hpp"

#include "Norvox/Foundation/Audio/AudioMelSpectrogram.hpp"
#include "platform/core/Json.hpp"
#include "platform/coreml/MLKernelCall.hpp"
#include "platform/coreml/MLKindContext.hpp"
#include "tests/support/FakeKindSupport.hpp"
#include "tests/support/SpeakerTones.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace testsupport::nemotron3 {
namespace {

namespace fs = std::filesystem;
using norvox::Nemotron3Config;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLFunctionKind;
using platform::coreml::MLKernelCall;
using platform::coreml::MLKernelOutputs;
using platform::coreml::MLKindContext;
using platform::coreml::MLMultiArray;
using Predict = MLFunctionKind::Predict;
using Row = std::vector<float>;

constexpr std::int64_t bands = 128;
constexpr std::int64_t dims = 512;
constexpr std::int64_t speakers = 8;
// Fine prediction rows per coarse row; the declared output shapes and the copying loop both rely
// on it.
constexpr std::int64_t upsample = 8;

// What a kernel needs to turn a row into probabilities: one band index per speaker, the level to
// exceed, and whether outputs get padded rows.
struct Rule {
    std::array<std::int64_t, 8> bands{};
    float threshold = 0;
    bool paddedRows = false;
};

// The bands must be present for all eight speakers; a missing threshold falls back to 0 and
// missing padding to packed rows.
Rule ruleOf(const MLKindContext& context) {
    Rule rule;
    const auto& parameters = context.parameters();
    for (std::size_t s = 0; s < rule.bands.size(); ++s)
        rule.bands[s] = parameters.at("bands").at(s).get<std::int64_t>();
    rule.threshold = parameters.value("threshold", 0.0f);
    rule.paddedRows = parameters.value("paddedRows", false);
    return rule;
}

Row probabilitiesOf(const Rule& rule, const Row& embedding) {
    Row p(speakers);
    // The comparison is strict, so a value equal to the threshold counts as inactive.
    for (std::size_t s = 0; s < p.size(); ++s)
        p[s] = embedding[static_cast<std::size_t>(rule.bands[s])] > rule.threshold ? activeProbability
                                                                                   : inactiveProbability;
    return p;
}

// Row r of a [1, rows, width] array, read through its strides.
Row rowOf(const MLMultiArray& array, std::int64_t r) {
    // Offsets come from the strides of axes 1 and 2 and assume batch index 0, so padded inputs
    // read the same as packed ones.
    const auto& s = array.strides();
    Row row(static_cast<std::size_t>(array.shape()[2]));
    for (std::size_t c = 0; c < row.size(); ++c)
        row[c] = static_cast<float>(array.valueAtOffset(r * s[1] + static_cast<std::int64_t>(c) * s[2]));
    return row;
}

// A [1, rows, width] output of the declared data type, packed or with rows padded to 16.
std::shared_ptr<MLMultiArray> outputArray(const MLKernelCall& call, const std::string& name, bool paddedRows) {
    // The name must be a declared multi-array output of the model, since both the description and
    // its constraint are dereferenced.
    const auto& declared = *call.description().outputDescription(name)->multiArrayConstraint;
    if (!paddedRows) return std::make_shared<MLMultiArray>(declared.shape, declared.dataType);
    const auto rows = declared.shape[1], width = declared.shape[2];
    // Rounds up to a multiple of 16: the 8 speaker columns get a stride of 16, while 512-wide
    // embeddings already fit and stay contiguous.
    const auto stride = (width + 15) / 16 * 16;
    const auto element = declared.dataType == platform::coreml::MLMultiArrayDataType::float16 ? 2 : 4;
    // The trailing parentheses zero the buffer, so padding and rows that are not written read as
    // 0. The deleter below must release it as std::byte, the type it was allocated with.
    auto* storage = new std::byte[static_cast<std::size_t>(rows * stride * element)]();
    return std::make_shared<MLMultiArray>(storage, declared.shape, declared.dataType,
                                          MLMultiArray::Shape{rows * stride, stride, 1},
                                          [](void* bytes) { delete[] static_cast<std::byte*>(bytes); });
}

void setRow(MLMultiArray& array, std::int64_t r, const Row& values) {
    const auto& s = array.strides();
    for (std::size_t c = 0; c < values.size(); ++c)
        array.setValueAtOffset(r * s[1] + static_cast<std::int64_t>(c) * s[2], values[c]);
}

// The prediction outputs of packed rows (null rows stay zero).
void predictionOutputs(const MLKernelCall& call, const Rule& rule, const std::vector<const Row*>& rows,
                       MLKernelOutputs& outputs) {
    auto preds = outputArray(call, "speaker_preds", rule.paddedRows);
    auto hires = outputArray(call, "speaker_preds_10ms", rule.paddedRows);
    // Rows beyond the declared frame count are dropped instead of being written past the array.
    const auto capacity = std::min<std::int64_t>(static_cast<std::int64_t>(rows.size()), preds->shape()[1]);
    for (std::int64_t r = 0; r < capacity; ++r) {
        // A null row must be skipped, not replaced by zeros: with the threshold of -8 from
        // parametersOf, a zero embedding would exceed it in each band and mark all speakers
        // active.
        if (!rows[static_cast<std::size_t>(r)]) continue;
        const auto p = probabilitiesOf(rule, *rows[static_cast<std::size_t>(r)]);
        setRow(*preds, r, p);
        // Coarse row r fills fine rows 8r to 8r + 7, so row 2 covers 16 to 23.
        for (std::int64_t k = 0; k < upsample; ++k)
            setRow(*hires, r * upsample + k, p);
    }
    outputs.emplace("speaker_preds", MLFeatureValue(preds));
    outputs.emplace("speaker_preds_10ms", MLFeatureValue(hires));
}

Predict monolithic(const MLKindContext& context) {
    return [rule = ruleOf(context)](const MLKernelCall& call) -> MLKernelOutputs {
        const auto& chunk = call.inputArray("chunk");
        // Rounds up to whole encoder frames: 9 mel frames give 2, and so do 16.
        const auto valid = (fakes::firstInteger(call.inputArray("chunk_lengths")) + 7) / 8;
        const auto L = fakes::firstInteger(call.inputArray("spkcache_lengths"));
        const auto C = fakes::firstInteger(call.inputArray("fifo_lengths"));
        const auto E = chunk.shape()[1] / 8;
        std::vector<Row> embeddings(static_cast<std::size_t>(E), Row(dims, 0.0f));
        // Clamping to E keeps a length larger than the chunk from reading past it. A partly valid
        // last frame still averages all 8 of its mel frames.
        for (std::int64_t t = 0; t < std::min(valid, E); ++t)
            for (std::int64_t j = 0; j < 8; ++j) {
                const auto frame = rowOf(chunk, 8 * t + j);
                // Bands fill the first 128 dimensions; the remaining ones keep their initial
                // zeros.
                for (std::int64_t d = 0; d < bands; ++d)
                    embeddings[static_cast<std::size_t>(t)][static_cast<std::size_t>(d)] +=
                        frame[static_cast<std::size_t>(d)] / 8.0f;
            }
        // Owns copies of the cache and FIFO rows, because the next list holds pointers only.
        std::vector<Row> held;
        for (std::int64_t r = 0; r < L; ++r)
            held.push_back(rowOf(call.inputArray("spkcache"), r));
        for (std::int64_t r = 0; r < C; ++r)
            held.push_back(rowOf(call.inputArray("fifo"), r));
        std::vector<const Row*> rows;
        // The inner maximum stops a negative frame count from turning into a huge size when cast.
        rows.reserve(held.size() + static_cast<std::size_t>(std::max<std::int64_t>(std::min(valid, E), 0)));
        // Pointers are taken once held has stopped growing, as a reallocation would leave them
        // dangling. With 2 cache rows, 3 FIFO rows and 4 valid frames, the cache takes rows 0 to
        // 1, the FIFO 2 to 4 and the chunk 5 to 8.
        for (const auto& row : held)
            rows.push_back(&row);
        for (std::int64_t t = 0; t < std::min(valid, E); ++t)
            rows.push_back(&embeddings[static_cast<std::size_t>(t)]);

        MLKernelOutputs outputs;
        predictionOutputs(call, rule, rows, outputs);
        auto embs = outputArray(call, "chunk_pre_encode_embs", rule.paddedRows);
        // Writes all E rows, including the zero rows past the valid frames, whereas the
        // predictions cover valid frames alone.
        for (std::int64_t t = 0; t < E; ++t)
            setRow(*embs, t, embeddings[static_cast<std::size_t>(t)]);
        outputs.emplace("chunk_pre_encode_embs", MLFeatureValue(embs));
        return outputs;
    };
}

Predict split(const MLKindContext& context) {
    return [rule = ruleOf(context)](const MLKernelCall& call) -> MLKernelOutputs {
        const auto& packed = call.inputArray("packed");
        const auto& mask = call.inputArray("output_mask");
        std::vector<Row> held;
        std::vector<std::int64_t> kept;
        // Unlike the monolithic kernel, this one leaves rows where they are. A mask of 1, 0, 1
        // keeps rows 0 and 2 and leaves a null between them, so the middle prediction stays zero.
        // The attn_bias input has no effect on the result.
        for (std::int64_t r = 0; r < packed.shape()[1]; ++r)
            if (mask.value(r) == 1.0) {
                held.push_back(rowOf(packed, r));
                kept.push_back(r);
            }
        std::vector<const Row*> rows(static_cast<std::size_t>(packed.shape()[1]), nullptr);
        // A separate pass for the pointers, since held may reallocate while it is being filled.
        for (std::size_t i = 0; i < kept.size(); ++i)
            rows[static_cast<std::size_t>(kept[i])] = &held[i];
        MLKernelOutputs outputs;
        predictionOutputs(call, rule, rows, outputs);
        return outputs;
    };
}

std::string parametersOf(const ModelSpec& spec) {
    platform::Json parameters;
    // Computed from the same tones that the test audio uses, so the kernels and the audio agree on
    // who is speaking.
    parameters["bands"] = toneBands();
    // Between the log floor of silence (about -16.6) and the log energy of a tone's own band.
    parameters["threshold"] = -8.0;
    parameters["paddedRows"] = spec.paddedRows;
    return parameters.dump();
}

// Drops the last extension, giving writeCompiled a bare name.
std::string stem(const std::string& fileName) { return fs::path(fileName).stem().string(); }

} // namespace

void registerNemotron3FakeKinds() {
    static std::once_flag once;
    std::call_once(once, [] {
        fakes::registerKinds({{"nemotron3.fake.monolithic", monolithic}, {"nemotron3.fake.split", split}});
    });
}

std::array<std::int64_t, 8> toneBands() {
    const auto filterbank = norvox::AudioMelSpectrogram::createMelFilterbank(512, bands, 16000, 0, 8000);
    std::array<std::int64_t, 8> out{};
    for (std::size_t k = 0; k < out.size(); ++k) {
        if (k >= diarization::speakerFrequencies.size()) {
            // Slot 7 gives 127, the last valid band index.
            out[k] = 120 + static_cast<std::int64_t>(k); // above every tone
            continue;
        }
        // Nearest FFT bin at 31.25 Hz per bin: a 1000 Hz tone would fall on bin 32.
        const auto bin = static_cast<std::size_t>(std::lround(diarization::speakerFrequencies[k] * 512 / 16000));
        std::int64_t best = 0;
        // Finds the filter with the largest weight at that bin; the strict comparison keeps the
        // lower band on a tie.
        for (std::size_t b = 0; b < filterbank.size(); ++b)
            if (filterbank[b][bin] > filterbank[static_cast<std::size_t>(best)][bin])
                best = static_cast<std::int64_t>(b);
        out[k] = best;
    }
    return out;
}

FakeModel nemotron3Model(const Nemotron3Config& config, const ModelSpec& spec) {
    registerNemotron3FakeKinds();
    // An explicit kind replaces the kernel name alone; the inputs and outputs below still follow
    // config.splitGraph, so a custom kind has to accept that graph's features.
    const auto kind = !spec.kind.empty()  ? spec.kind
                      : config.splitGraph ? "nemotron3.fake.split"
                                          : "nemotron3.fake.monolithic";
    const auto P = config.packedFrames();
    FakeModel model(kind);
    if (config.splitGraph) {
        model.input("packed", "float32", {1, P, dims})
            .input("attn_bias", "float32", {1, 1, 1, P})
            .input("output_mask", "float32", {1, P, 1});
    } else {
        model.input("chunk", "float32", {1, config.chunkMelFrames(), bands})
            .input("chunk_lengths", "int32", {1})
            .input("spkcache", "float32", {1, config.spkcacheLen, dims})
            .input("spkcache_lengths", "int32", {1})
            .input("fifo", "float32", {1, config.fifoLen, dims})
            .input("fifo_lengths", "int32", {1});
    }
    model.output("speaker_preds", spec.outputType, {1, P, speakers})
        .output("speaker_preds_10ms", spec.outputType, {1, P * upsample, speakers});
    // Split graphs receive embeddings from outside, so their kernel produces none and the output
    // must not be declared.
    if (!config.splitGraph) model.output("chunk_pre_encode_embs", spec.outputType, {1, config.chunkEncFrames(), dims});
    return model.parameters(parametersOf(spec)).acceptsOutputBackings(spec.acceptsBackings);
}

fs::path writeModel(const fs::path& folder, const Nemotron3Config& config, const ModelSpec& spec) {
    return nemotron3Model(config, spec).writeCompiled(folder, stem(config.modelFileName));
}

void writeSilenceEmbedding(const fs::path& folder, std::size_t bytes) {
    std::string content(bytes, '\0');
    // Copies whole floats only; 10 bytes would give two floats and two zero bytes, which allows
    // files of odd sizes. The default 2048 bytes hold 512 floats, one per embedding dimension.
    for (std::size_t i = 0; i + sizeof(float) <= bytes; i += sizeof(float))
        std::memcpy(content.data() + i, &silenceValue, sizeof(float));
    fakes::writeText(folder / "learnable_sil_emb.bin", content);
}

void writeProjection(const fs::path& folder) {
    // Row-major, 1024 inputs (8 frames of 128 bands) by 512 dimensions. Row 130 is band 2 of frame
    // 1 and sets column 2, matching the average the monolithic kernel computes itself.
    std::vector<float> matrix(1024 * dims, 0.0f);
    for (std::int64_t r = 0; r < 1024; ++r)
        matrix[static_cast<std::size_t>(r * dims + r % bands)] = 1.0f / 8.0f;
    std::string content(matrix.size() * sizeof(float), '\0');
    // The file holds the raw floats in the host's byte order, with no header.
    std::memcpy(content.data(), matrix.data(), content.size());
    fakes::writeText(folder / "pre_encode_proj_t.bin", content);
}

void writeModelFolder(const fs::path& folder, const Nemotron3Config& config, const ModelSpec& spec) {
    writeModel(folder, config, spec);
    writeSilenceEmbedding(folder);
    // The projection is needed just for split graphs, where the embeddings are computed outside
    // the model.
    if (config.splitGraph) writeProjection(folder);
}

void writeRepository(const fs::path& folder, const Nemotron3Config& config, const ModelSpec& spec) {
    // Only the model goes into the subdirectory; the side files stay at the top, unlike in
    // writeModelFolder, where they sit next to it.
    writeModel(folder / config.hubSubdirectory(), config, spec);
    writeSilenceEmbedding(folder);
    if (config.splitGraph) writeProjection(folder);
}

} // namespace testsupport::nemotron3
