/*
 * Provides fake diarization models that recognise speakers by the tones in the audio, and writes
 * them as compiled bundles shaped by the specs. The segmentation turns the tones of each frame
 * into a class, while the filterbank puts the tone amplitudes into its first bins and the
 * embedding averages those bins under the given weights, so a speaker's tone ends up as a block of
 * the embedding. The kernels size their outputs from the declared descriptions, so a changed spec
 * changes the results without new code. Each writer registers the kinds before it writes.
 */
#include "tests/support/OfflineDiarizationFakes.hpp"

#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "platform/coreml/MLFunctionKind.hpp"
#include "platform/coreml/MLKernelCall.hpp"
#include "platform/coreml/MLKindContext.hpp"
#include "platform/coreml/MLModelKindRegistry.hpp"
#include "tests/support/DiarizationFakes.hpp"
#include "tests/support/SpeakerTones.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace testsupport::diarization {

using platform::Json;
using platform::coreml::MLFeatureType;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLKernelCall;
using platform::coreml::MLKernelOutputs;
using platform::coreml::MLKindContext;
using platform::coreml::MLMultiArray;

namespace {

// The "output" parameter names the output that receives the scores. An array output of another
// name is still returned, but without scores, and a non-array output is answered with 0.
platform::coreml::MLFunctionKind::Predict offlineSegmentation(const MLKindContext& context) {
    const std::string outputName = context.parameters().value("output", "segments");
    const bool nineClasses = context.parameters().value("nineClasses", false);
    return [outputName, nineClasses](const MLKernelCall& call) -> MLKernelOutputs {
        const auto& audio = call.inputArray("audio");
        const auto windows = audio.shape()[0];
        const auto length = audio.shape()[2];
        MLKernelOutputs outputs;
        for (const auto& output : call.description().outputDescriptions) {
            if (output.type != MLFeatureType::multiArray) {
                outputs.emplace(output.name, MLFeatureValue::fromDouble(0));
                continue;
            }
            auto shape = output.multiArrayConstraint->shape;
            // A three-dimensional output is declared with -1 windows, and the array needs the real
            // number, which is taken from the audio. A two-dimensional output has no place for
            // windows, so just the first window is scored.
            if (shape.size() == 3) shape[0] = windows;
            auto scores = std::make_shared<MLMultiArray>(shape, output.multiArrayConstraint->dataType);
            const auto frames = shape[shape.size() - 2];
            const auto classes = shape.back();
            for (std::int64_t w = 0; w < (shape.size() == 3 ? windows : 1) && output.name == outputName; ++w) {
                std::vector<float> samples(static_cast<std::size_t>(length));
                for (std::int64_t i = 0; i < length; ++i)
                    samples[static_cast<std::size_t>(i)] = static_cast<float>(audio.value({w, 0, i}));
                for (std::int64_t f = 0; f < frames; ++f) {
                    const auto slots = slotAmplitudes(samples, f);
                    // One bit per slot that sounds in the frame. The table orders the sets by
                    // size: silence 0, the single slots 1 to 3, the pairs 4 to 6, the three
                    // together 7. Slots 0 and 1 give bits 3 and class 4, while slot 2 alone gives
                    // bits 4 and class 3.
                    const int bits = (slots[0] > 0 ? 1 : 0) | (slots[1] > 0 ? 2 : 0) | (slots[2] > 0 ? 4 : 0);
                    static constexpr std::array<int, 8> classOfBits{0, 1, 2, 4, 3, 5, 6, 7};
                    auto c = classOfBits[static_cast<std::size_t>(bits)];
                    // In the layout of nine classes the three slots together are class 8, and
                    // class 7 is not used.
                    if (c == 7 && nineClasses) c = 8;
                    // A set of slots the declared classes can't express leaves its frame without a
                    // score: with seven classes that happens when the three slots sound together.
                    if (c >= classes) continue;
                    if (shape.size() == 3) {
                        scores->setValue({w, f, c}, 4.0);
                    } else {
                        scores->setValue({f, c}, 4.0);
                    }
                }
            }
            outputs.emplace(output.name, MLFeatureValue(scores));
        }
        return outputs;
    };
}

// Writes the amplitude of tone k into bin k for the first four bins at most, and sets no others.
// The frame and bin counts come from the declared output, which must therefore have fixed
// dimensions.
platform::coreml::MLFunctionKind::Predict fbank(const MLKindContext&) {
    return [](const MLKernelCall& call) -> MLKernelOutputs {
        const auto& audio = call.inputArray("audio");
        std::vector<float> samples(static_cast<std::size_t>(audio.count()));
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<float>(audio.value(static_cast<std::int64_t>(i)));
        const auto& declared = call.description().outputDescription("fbank_features")->multiArrayConstraint->shape;
        auto features = std::make_shared<MLMultiArray>(declared, platform::coreml::MLMultiArrayDataType::float32);
        const auto bins = declared[2], frames = declared[3];
        const auto n = static_cast<std::int64_t>(samples.size());
        for (std::int64_t t = 0; t < frames; ++t) {
            // Frames are 400 samples long and start every 160. Both limits keep the read inside
            // the audio: of 160000 samples, frame 998 starts at 159680 and has 320 left, and frame
            // 1000 starts at the end with length 0.
            const auto start = std::min<std::int64_t>(t * 160, n);
            const auto length = std::min<std::int64_t>(400, n - start);
            for (std::int64_t k = 0; k < std::min<std::int64_t>(bins, 4); ++k)
                features->setValue({0, 0, k, t}, toneAmplitudeIn(samples.data() + start, length, static_cast<int>(k)));
        }
        return {{"fbank_features", MLFeatureValue(features)}};
    };
}

// The weighted mean of each bin over the frames, taken from the first row of the weights.
platform::coreml::MLFunctionKind::Predict pooledEmbedding(const MLKindContext&) {
    return [](const MLKernelCall& call) -> MLKernelOutputs {
        const auto& features = call.inputArray("fbank_features");
        const auto& weights = call.inputArray("weights");
        const auto bins = features.shape()[2], frames = features.shape()[3];
        const auto weightCount = weights.shape().back();
        std::vector<double> pooled(static_cast<std::size_t>(bins), 0.0);
        double total = 0;
        for (std::int64_t t = 0; t < frames; ++t) {
            // Stretches the weights over the frames by integer division: with 500 weights for 1000
            // frames, frames 0 and 1 share weight 0 and frame 999 takes weight 499.
            const double w = weights.value({0, std::min(weightCount - 1, t * weightCount / frames)});
            total += w;
            for (std::int64_t d = 0; d < bins; ++d)
                pooled[static_cast<std::size_t>(d)] += w * features.value({0, 0, d, t});
        }
        const auto& output = *call.description().outputDescription("embedding");
        auto embedding = std::make_shared<MLMultiArray>(output.multiArrayConstraint->shape,
                                                        platform::coreml::MLMultiArrayDataType::float32);
        for (std::int64_t i = 0; i < embedding->count(); ++i) {
            // Each bin's mean fills 64 neighbouring values, so an embedding of 256 holds the four
            // tone bins as four blocks. Values past the last bin are zero, and so is the whole
            // embedding when the weights sum to zero, which avoids the division.
            const auto d = static_cast<std::size_t>(i / 64);
            embedding->setValue(i, d < pooled.size() && total > 0 ? pooled[d] / total : 0.0);
        }
        return {{"embedding", MLFeatureValue(embedding)}};
    };
}

// Every writer calls this, so a test needs no setup of its own, and call_once keeps the
// registration single even when tests write models from several threads.
void registerOfflineKinds() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& registry = platform::coreml::MLModelKindRegistry::shared();
        using platform::coreml::MLFunctionKind;
        registry.registerKind("offline.fake.segmentation", std::make_shared<MLFunctionKind>(offlineSegmentation));
        registry.registerKind("offline.fake.fbank", std::make_shared<MLFunctionKind>(fbank));
        registry.registerKind("offline.fake.embedding", std::make_shared<MLFunctionKind>(pooledEmbedding));
    });
}

} // namespace

std::filesystem::path writeOfflineSegmentationModel(const std::filesystem::path& folder,
                                                    const OfflineSegmentationSpec& spec) {
    registerOfflineKinds();
    registerDiarizationFakeKinds();
    FakeModel model(spec.kind);
    model.input("audio", "float32", {-1, 1, 160000});
    // The spec chooses among three declarations: a plain number in place of an array, scores per
    // window, or scores without a window dimension. offlineSegmentation handles each by the
    // declared type and rank.
    if (!spec.arrayOutput) {
        model.outputJson(Json{{"name", spec.output}, {"type", "double"}}.dump());
    } else if (spec.perWindowRank) {
        model.output(spec.output, "float32", {-1, spec.frames, spec.classes});
    } else {
        model.output(spec.output, "float32", {spec.frames, spec.classes});
    }
    // These are the keys offlineSegmentation reads back, so both places must change together.
    return model.parameters(Json{{"output", spec.output}, {"nineClasses", spec.nineClasses}}.dump())
        .writeCompiled(folder, "Segmentation");
}

// The filterbank's output and the embedding's first input are declared from the same two numbers,
// so the one can feed the other. The weights have a length of their own, which the embedding
// kernel stretches to the frames.
void writeOfflineEmbeddingModels(const std::filesystem::path& folder, const OfflineEmbeddingSpec& spec) {
    registerOfflineKinds();
    registerDiarizationFakeKinds();
    FakeModel(spec.fbankKind)
        .input(spec.fbankAudioInput ? "audio" : "samples", "float32", {1, 160000})
        .output("fbank_features", "float32", {1, 1, spec.bins, spec.fbankFrames})
        .writeCompiled(folder, "FBank");
    FakeModel(spec.embeddingKind)
        .input("fbank_features", "float32", {1, 1, spec.bins, spec.fbankFrames})
        .input("weights", "float32", {1, spec.weightFrames})
        .output("embedding", "float32", {1, spec.outputLength})
        .writeCompiled(folder, "Embedding");
}

// Encodes the floats as little-endian bytes in base64, with the number of floats as the shape. For
// example 1.0 has the bits 3F800000, gives the bytes 00 00 80 3F and becomes "AACAPw==".
std::string pldaParametersJson(const std::vector<float>& psi) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::uint8_t> bytes;
    for (const float value : psi) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        // Shifting out the lowest byte first gives the same text whatever the byte order of the
        // machine.
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        // Missing bytes of the last group count as zero, so a group has 24 bits in any case and
        // the shifts below hold for it too.
        for (std::size_t j = 0; j < 3; ++j)
            group = group << 8 | (j < left ? bytes[i + j] : 0u);
        for (std::size_t j = 0; j < 4; ++j)
            text += j <= left ? alphabet[(group >> (18 - 6 * j)) & 63] : '=';
    }
    return Json{{"tensors", {{"psi", {{"data_base64", text}, {"shape", {psi.size()}}}}}}}.dump();
}

void writeOfflineDiarizerFiles(const std::filesystem::path& folder, const std::vector<float>& psi) {
    writeOfflineSegmentationModel(folder);
    writeOfflineEmbeddingModels(folder);
    writePldaRhoModel(folder);
    platform::files::writeAtomically(folder / "plda-parameters.json", pldaParametersJson(psi));
}

void CountingSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
    const auto before = std::max<std::int64_t>(offset, 0);
    // Adds what a read can really deliver: of 1000 samples, a request for 300 at offset 900 adds
    // 100, and one that starts at the end or beyond adds nothing.
    if (count > 0 && before < sampleCount()) read_ += std::min(count, sampleCount() - before);
    copyRange(samples_.data(), sampleCount(), destination, offset, count);
}

std::filesystem::path writePldaRhoModel(const std::filesystem::path& folder, const PldaRhoSpec& spec) {
    std::vector<float> weights = spec.weights;
    // Without given weights the matrix is 128 rows of 256 with a one at column k of row k, which
    // passes on the first 128 values of an embedding and drops the rest.
    if (weights.empty()) {
        weights.assign(std::size_t{128} * 256, 0.0f);
        for (std::size_t k = 0; k < 128; ++k)
            weights[k * 256 + k] = 1.0f;
    }
    // Raises the lower bound of the declared batch range from 1 to 2, so that a batch of one
    // embedding falls outside what the model accepts.
    const auto rows = spec.refuseSingleRows ? 2 : 1;
    const Json input{{"name", "embedding"},
                     {"type", "multiArray"},
                     {"dataType", "float32"},
                     {"shape", {-1, 256}},
                     {"shapeConstraint", {{"type", "range"}, {"ranges", {{rows, 32}, {256, 256}}}}}};
    return FakeModel(spec.kind)
        .inputJson(input.dump())
        .output("rho", "float32", {-1, 128})
        .parameters(R"({"input": "embedding", "output": "rho", "inputSize": 256, "outputSize": 128,
                        "weights": {"file": "weights/weight.bin"}})")
        .floats("weights/weight.bin", weights)
        .writeCompiled(folder, "PldaRho");
}

} // namespace testsupport::diarization
