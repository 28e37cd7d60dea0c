/*
 * Provides fake diarization models whose outputs follow simply from their inputs: tone amplitudes,
 * copied values or a fixed parameter. The bundle builders register the kinds and then declare a
 * model that names one of them. At prediction time a kernel walks the declared outputs, so the
 * spec's names and shapes decide what is filled and how far. RecordingKind wraps a registered
 * kind, logging each call before handing it on.
 */
#include "tests/support/DiarizationFakes.hpp"

#include "Norvox/Hub/ModelNames+Diarization.hpp"
#include "Norvox/Hub/ModelNames.hpp"
#include "platform/core/Json.hpp"
#include "platform/coreml/MLKernelCall.hpp"
#include "platform/coreml/MLKindContext.hpp"
#include "tests/support/SpeakerTones.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace testsupport::diarization {
namespace {

using platform::Json;
using platform::coreml::MLFeatureType;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLFunctionKind;
using platform::coreml::MLKernelCall;
using platform::coreml::MLKernelOutputs;
using platform::coreml::MLKindContext;
using platform::coreml::MLMultiArray;
using Predict = MLFunctionKind::Predict;

// With a step of 270, a window of 160000 samples holds 589 whole frames: the last starts at 158760
// and ends at 159751, while one more would need 160021 samples.
constexpr std::int64_t frameLength = 991;
constexpr std::int64_t frameStep = 270;
constexpr double presenceThreshold = 0.5 * toneAmplitude;
constexpr int toneCount = static_cast<int>(speakerFrequencies.size());

// Row `row` of a rank-2 array, or the innermost row of a rank-3 one, read through the strides.
std::vector<float> rowOf(const MLMultiArray& array, std::int64_t row) {
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    const auto length = shape.back();
    // Only the second-to-last axis is stepped, leading axes stay at index 0, and a rank-1 array
    // ignores `row`. For [3, N], row 2 starts two row strides in.
    const auto base = (shape.size() >= 2 ? row * strides[shape.size() - 2] : 0);
    std::vector<float> values(static_cast<std::size_t>(length));
    for (std::int64_t i = 0; i < length; ++i)
        values[static_cast<std::size_t>(i)] = static_cast<float>(array.valueAtOffset(base + i * strides.back()));
    return values;
}

// The amplitude of each tone in frame f of the audio (0 for a tone below the presence threshold).
std::array<double, toneCount> tonesInFrame(const std::vector<float>& audio, std::int64_t f) {
    std::array<double, toneCount> amplitudes{};
    // Clamping the start as well keeps the length from going negative. In 160000 samples, frame
    // 592 has 160 samples left and frame 593 has none.
    const auto begin = std::min<std::int64_t>(f * frameStep, static_cast<std::int64_t>(audio.size()));
    const auto length = std::min<std::int64_t>(frameLength, static_cast<std::int64_t>(audio.size()) - begin);
    for (int k = 0; k < toneCount; ++k) {
        const double a = toneAmplitudeIn(audio.data() + begin, length, k);
        amplitudes[static_cast<std::size_t>(k)] = a >= presenceThreshold ? a : 0.0;
    }
    return amplitudes;
}

// The class of the chunked model's seven: of three present slots the two strongest.
int powersetClass(std::array<double, 3> slots) {
    std::array<int, 3> order{0, 1, 2};
    // Stable, so equal amplitudes keep the lower slot first: three equally loud slots yield the
    // pair 0 and 1, class 4.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return slots[a] > slots[b]; });
    const bool first = slots[order[0]] > 0, second = slots[order[1]] > 0;
    if (!first) return 0;
    if (!second) return 1 + order[0];
    // Pairs are numbered 4 for slots {0, 1}, 5 for {0, 2} and 6 for {1, 2}, whichever is louder.
    // Slots {0.2, 0, 0.3} sort as 2, 0, 1, so low is 0, high is 2 and the class is 5.
    const int low = std::min(order[0], order[1]), high = std::max(order[0], order[1]);
    return low == 0 ? (high == 1 ? 4 : 5) : 6;
}

// Needs an output that has an array constraint, since the shape and type are taken from it;
// powerset() handles other output types before it gets here.
std::shared_ptr<MLMultiArray> declaredArray(const platform::coreml::MLFeatureDescription& output) {
    return std::make_shared<MLMultiArray>(output.multiArrayConstraint->shape, output.multiArrayConstraint->dataType);
}

Predict powerset(const MLKindContext& context) {
    // Read once when the kernel is made and captured by value, so predictions do not depend on the
    // context staying alive.
    const std::string outputName = context.parameters().value("output", "segments");
    return [outputName](const MLKernelCall& call) -> MLKernelOutputs {
        const auto audio = rowOf(call.inputArray("audio"), 0);
        MLKernelOutputs outputs;
        for (const auto& output : call.description().outputDescriptions) {
            if (output.type != MLFeatureType::multiArray) {
                outputs.emplace(output.name, MLFeatureValue::fromDouble(0));
                continue;
            }
            auto scores = declaredArray(output);
            const auto& shape = scores->shape();
            // An array output with another name or rank is still returned in its declared shape,
            // but gets no scores.
            if (output.name == outputName && shape.size() == 3) {
                for (std::int64_t f = 0; f < shape[1]; ++f) {
                    const auto c = powersetClass(slotAmplitudes(audio, f));
                    // A bundle may declare fewer than seven classes. With 4 classes, a frame with
                    // two speakers has class 4, which does not fit, so no score is set for that
                    // frame.
                    if (c < shape[2]) scores->setValue({0, f, c}, 1.0);
                }
            }
            outputs.emplace(output.name, MLFeatureValue(scores));
        }
        return outputs;
    };
}

// Fills every declared array output; the one named "embedding" with `values` (as far as its
// innermost row goes).
MLKernelOutputs embeddingOutputs(const MLKernelCall& call, const std::vector<double>& values) {
    MLKernelOutputs outputs;
    for (const auto& output : call.description().outputDescriptions) {
        auto array = declaredArray(output);
        if (output.name == "embedding") {
            // The shorter of the row and the values sets the limit. With an output length of 100,
            // wespeaker() values keep all 64 entries of tone 0 but only 36 of tone 1.
            const auto n = std::min<std::int64_t>(array->shape().back(), static_cast<std::int64_t>(values.size()));
            for (std::int64_t i = 0; i < n; ++i)
                array->setValue(i, values[static_cast<std::size_t>(i)]);
        }
        outputs.emplace(output.name, MLFeatureValue(array));
    }
    return outputs;
}

Predict wespeaker(const MLKindContext&) {
    return [](const MLKernelCall& call) -> MLKernelOutputs {
        const auto audio = rowOf(call.inputArray("waveform"), 0);
        const auto mask = rowOf(call.inputArray("mask"), 0);
        std::array<double, toneCount> energies{};
        for (std::size_t f = 0; f < mask.size(); ++f) {
            // A masked-out frame would add nothing to the sums, so its tones are not measured at
            // all.
            if (mask[f] == 0) continue;
            const auto tones = tonesInFrame(audio, static_cast<std::int64_t>(f));
            for (std::size_t k = 0; k < energies.size(); ++k)
                energies[k] += mask[f] * tones[k];
        }
        std::vector<double> values(256, 0.0);
        // The sums are not divided by the mask total, so twice as many active frames give values
        // twice as large. Indices run up to 255 / 64 = 3, so at least four tones must exist, and a
        // fifth would not show in the output.
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = energies[i / 64];
        return embeddingOutputs(call, values);
    };
}

Predict echo(const MLKindContext&) {
    return [](const MLKernelCall& call) -> MLKernelOutputs {
        const auto audio = rowOf(call.inputArray("waveform"), 0);
        const auto mask = rowOf(call.inputArray("mask"), 0);
        std::vector<double> values(256, 0.0);
        // The last sample read is 127 * 1250 = 158750, so the waveform row must be longer than
        // that. A mask shorter than 128 frames leaves the rest of its half at zero.
        for (std::size_t k = 0; k < 128; ++k) {
            if (k < mask.size()) values[k] = mask[k];
            values[128 + k] = audio[k * 1250];
        }
        return embeddingOutputs(call, values);
    };
}

Predict campNetwork(const MLKindContext& context) {
    const double bias = context.parameters().value("bias", 1.0);
    return [bias](const MLKernelCall& call) -> MLKernelOutputs {
        const auto& feats = call.inputArray("feats");
        std::vector<double> values(192, 0.0);
        // Stops at 191 to leave the last value for the bias. With three features, values 0 to 2
        // are copied and 3 to 190 stay zero.
        for (std::int64_t i = 0; i < std::min<std::int64_t>(191, feats.count()); ++i)
            values[static_cast<std::size_t>(i)] = feats.value(i);
        // A nonzero bias keeps the embedding from being all zeros even when the features are.
        values.back() = bias;
        return embeddingOutputs(call, values);
    };
}

} // namespace

void registerDiarizationFakeKinds() {
    static std::once_flag once;
    // Every builder calls this function, possibly from several threads. The kinds are registered
    // once, and a concurrent caller waits until that is done.
    std::call_once(once, [] {
        auto& registry = platform::coreml::MLModelKindRegistry::shared();
        for (const auto& [name, factory] :
             std::vector<std::pair<const char*, MLFunctionKind::Factory>>{{"diar.fake.powerset", powerset},
                                                                          {"diar.fake.wespeaker", wespeaker},
                                                                          {"diar.fake.echo", echo},
                                                                          {"diar.fake.campNetwork", campNetwork}}) {
            registry.registerKind(name, std::make_shared<MLFunctionKind>(factory));
        }
    });
}

FakeModel segmentationModel(const SegmentationSpec& spec) {
    registerDiarizationFakeKinds();
    // The output name also goes into the parameters, because the kernel scores only the output it
    // finds under that name. A renamed output is therefore still filled.
    return FakeModel(spec.kind)
        .input("audio", "float32", {1, 1, 160000})
        .output(spec.output, spec.dataType, {1, spec.frames, spec.classes})
        .parameters(Json{{"output", spec.output}}.dump());
}

std::filesystem::path writeSegmentationModel(const std::filesystem::path& folder, const SegmentationSpec& spec) {
    return segmentationModel(spec).writeCompiled(folder, std::string(norvox::ModelNames::Diarizer::segmentation));
}

FakeModel embeddingModel(const EmbeddingSpec& spec) {
    registerDiarizationFakeKinds();
    // The embedding kernels fill only an output called "embedding", so a spec with another name
    // yields a model whose array never receives the values.
    return FakeModel(spec.kind)
        .input("waveform", "float32", {3, 160000})
        .input("mask", "float32", {3, spec.maskFrames})
        .output(spec.output, "float32", {1, spec.outputLength});
}

std::filesystem::path writeEmbeddingModel(const std::filesystem::path& folder, const EmbeddingSpec& spec) {
    return embeddingModel(spec).writeCompiled(folder, std::string(norvox::ModelNames::Diarizer::embedding));
}

void writeDiarizerModels(const std::filesystem::path& folder) {
    writeSegmentationModel(folder);
    writeEmbeddingModel(folder);
}

void writeCampPlusModels(const std::filesystem::path& folder, const CampPlusSpec& spec) {
    registerDiarizationFakeKinds();
    using norvox::ModelNames::CampPlus::model;
    using norvox::ModelNames::CampPlus::preprocessor;
    // Each half can be left out, which gives a folder with only one of the two bundles.
    if (spec.writeFrontEnd) {
        // The parameter maps the output name to the input it copies, so it has to follow
        // `featuresOutput` when that is renamed.
        FakeModel("identity")
            .input("waveform", "float32", {1, -1})
            .output(spec.featuresOutput, "float32", {1, -1})
            .parameters(Json{{"outputs", {{spec.featuresOutput, "waveform"}}}}.dump())
            .writeCompiled(folder, std::string(preprocessor));
    }
    if (spec.writeNetwork) {
        const auto network = FakeModel("diar.fake.campNetwork")
                                 .input("feats", "float32", {1, -1})
                                 .output("embedding", "float32", {1, 192})
                                 .parameters(Json{{"bias", spec.bias}}.dump());
        if (spec.networkAsPackage) {
            network.writePackage(folder, std::string(model));
        } else {
            network.writeCompiled(folder, std::string(model));
        }
    }
}

// The lambda shares ownership of the log, so a kernel that outlives this object can still record.
// That capture relies on `log_` being declared before `registration_`, as members are initialized
// in declaration order.
RecordingKind::RecordingKind(const std::string& name, const std::string& base, bool recordValues)
    : registration_(name, std::make_shared<MLFunctionKind>(
                              [log = log_, base, recordValues](const MLKindContext& context) -> Predict {
                                  // The base is looked up when a kernel is made, not when the
                                  // recorder is constructed. That is why registering the fake
                                  // kinds in the constructor body, after `registration_`, is early
                                  // enough.
                                  const auto kind = platform::coreml::MLModelKindRegistry::shared().kind(base);
                                  if (!kind) throw std::runtime_error("no kind " + base);
                                  const auto kernel = kind->makeKernel(context);
                                  return [log, kernel, recordValues](const MLKernelCall& call) {
                                      Call record;
                                      for (const auto& [inputName, value] : call.inputs()) {
                                          const auto& array = value.multiArrayValue();
                                          if (!array) continue;
                                          // Only the address is kept, not the array, so it serves
                                          // to compare storage between calls and must not be read
                                          // through later.
                                          record.storage[inputName] = array->dataPointer();
                                          record.shapes[inputName] = array->shape();
                                          if (!recordValues) continue;
                                          auto& values = record.values[inputName];
                                          values.reserve(static_cast<std::size_t>(array->count()));
                                          for (std::int64_t i = 0; i < array->count(); ++i)
                                              values.push_back(static_cast<float>(array->value(i)));
                                      }
                                      {
                                          // The record is built before the lock is taken and the
                                          // base predicts after it is released, so parallel
                                          // predictions wait only for the append. A call whose
                                          // prediction throws is still counted.
                                          const std::lock_guard lock(log->mutex);
                                          log->calls.push_back(std::move(record));
                                      }
                                      return kernel->predict(call);
                                  };
                              })) {
    registerDiarizationFakeKinds();
}

int RecordingKind::predictions() const {
    const std::lock_guard lock(log_->mutex);
    return static_cast<int>(log_->calls.size());
}

std::vector<RecordingKind::Call> RecordingKind::calls() const {
    const std::lock_guard lock(log_->mutex);
    // The copy is made while the lock is held, so later predictions do not change what the caller
    // got.
    return log_->calls;
}

std::array<double, 3> slotAmplitudes(const std::vector<float>& audio, std::int64_t frame) {
    const auto tones = tonesInFrame(audio, frame);
    std::array<double, 3> slots{};
    // Speakers that share a slot are not added up: tones 0 and 3 at 0.2 and 0.3 give slot 0 the
    // value 0.3.
    for (std::size_t k = 0; k < tones.size(); ++k)
        slots[k % 3] = std::max(slots[k % 3], tones[k]);
    return slots;
}

} // namespace testsupport::diarization
