#include "tests/support/OfflineDiarizationFakes.hpp"

#include "platform/core/Json.hpp"
#include "platform/coreml/MLFunctionKind.hpp"
#include "platform/coreml/MLKernelCall.hpp"
#include "platform/coreml/MLKindContext.hpp"
#include "platform/coreml/MLModelKindRegistry.hpp"
#include "tests/support/DiarizationFakes.hpp"

#include <algorithm>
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
                    const int bits = (slots[0] > 0 ? 1 : 0) | (slots[1] > 0 ? 2 : 0) | (slots[2] > 0 ? 4 : 0);
                    static constexpr std::array<int, 8> classOfBits{0, 1, 2, 4, 3, 5, 6, 7};
                    auto c = classOfBits[static_cast<std::size_t>(bits)];
                    if (c == 7 && nineClasses) c = 8;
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

void registerOfflineKinds() {
    static std::once_flag once;
    std::call_once(once, [] {
        platform::coreml::MLModelKindRegistry::shared().registerKind(
            "offline.fake.segmentation", std::make_shared<platform::coreml::MLFunctionKind>(offlineSegmentation));
    });
}

} // namespace

std::filesystem::path writeOfflineSegmentationModel(const std::filesystem::path& folder,
                                                    const OfflineSegmentationSpec& spec) {
    registerOfflineKinds();
    registerDiarizationFakeKinds();
    FakeModel model(spec.kind);
    model.input("audio", "float32", {-1, 1, 160000});
    if (!spec.arrayOutput) {
        model.outputJson(Json{{"name", spec.output}, {"type", "double"}}.dump());
    } else if (spec.perWindowRank) {
        model.output(spec.output, "float32", {-1, spec.frames, spec.classes});
    } else {
        model.output(spec.output, "float32", {spec.frames, spec.classes});
    }
    return model.parameters(Json{{"output", spec.output}, {"nineClasses", spec.nineClasses}}.dump())
        .writeCompiled(folder, "Segmentation");
}

void CountingSampleSource::copySamples(float* destination, std::int64_t offset, std::int64_t count) const {
    const auto before = std::max<std::int64_t>(offset, 0);
    if (count > 0 && before < sampleCount()) read_ += std::min(count, sampleCount() - before);
    copyRange(samples_.data(), sampleCount(), destination, offset, count);
}

std::filesystem::path writePldaRhoModel(const std::filesystem::path& folder, const PldaRhoSpec& spec) {
    std::vector<float> weights(128 * 256, 0.0f);
    for (std::size_t k = 0; k < 128; ++k)
        weights[k * 256 + k] = 1.0f;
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
