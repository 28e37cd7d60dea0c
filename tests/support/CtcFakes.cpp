/*
 * Implements two scripted model kinds and writes the folder that declares them. The mel kernel
 * averages a window's samples into one level per frame; the encoder kernel maps each level back to
 * a token and raises that token's logit, so a clip's script comes out as CTC scores.
 * writeCtcBundle stores the settings as model parameters, and the kernel factories read them back
 * under the same keys. Two process-wide counters record the runs of both kernels.
 */
#include "tests/support/CtcFakes.hpp"

#include "platform/core/Json.hpp"
#include "platform/coreml/MLFunctionKind.hpp"
#include "platform/coreml/MLModelKindRegistry.hpp"
#include "tests/support/FakeModels.hpp"

#include <atomic>
#include <cmath>
#include <mutex>

namespace testsupport::ctc {
namespace {

using platform::Json;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLFunctionKind;
using platform::coreml::MLKernelCall;
using platform::coreml::MLKernelOutputs;
using platform::coreml::MLKindContext;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Shape = MLMultiArray::Shape;

// The static is created on first use, and being atomic it can be raised by kernels running on
// several threads at once.
std::atomic<int>& melCounter() {
    static std::atomic<int> count{0};
    return count;
}

std::atomic<int>& encoderCounter() {
    static std::atomic<int> count{0};
    return count;
}

std::int64_t firstInteger(const MLMultiArray& array) { return static_cast<std::int64_t>(array.value(0)); }

// The samples of the "audio" input as floats, whatever its element type.
std::vector<float> audioSamples(const MLMultiArray& audio) {
    std::vector<float> samples(static_cast<std::size_t>(audio.count()));
    // A raw copy is right only for packed float32 elements. Float16 or strided arrays go through
    // value(), which is read element by element.
    if (audio.dataType() == MLMultiArrayDataType::float32 && audio.isContiguous()) {
        const auto* data = static_cast<const float*>(audio.dataPointer());
        std::copy(data, data + samples.size(), samples.begin());
    } else {
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<float>(audio.value(static_cast<std::int64_t>(i)));
    }
    return samples;
}

MLFunctionKind::Predict melKernel(const MLKindContext& context) {
    const int frames = context.parameters().value("framesPerWindow", 240);
    const bool reportsLength = context.parameters().value("reportsMelLength", true);
    if (frames < 1) throw context.invalidParameters("framesPerWindow below 1");
    // The closure holds copies of the two settings, so it does not depend on the context after
    // this factory returns.
    return [frames, reportsLength](const MLKernelCall& call) {
        ++melCounter();
        const auto samples = audioSamples(call.inputArray("audio"));
        // Clamping keeps the averaging loop inside the samples: a negative length counts as 0, and
        // one beyond the buffer is cut to its size.
        const auto length = std::clamp<std::int64_t>(firstInteger(call.inputArray("audio_length")), 0,
                                                     static_cast<std::int64_t>(samples.size()));
        auto mel = std::make_shared<MLMultiArray>(Shape{1, 1, frames}, MLMultiArrayDataType::float32);
        auto* out = static_cast<float*>(mel->dataPointer());
        for (std::int64_t t = 0; t < frames; ++t) {
            // Multiplying before dividing makes each frame start where the one before ends, even
            // when the frame count does not divide the window. With 240 frames, frame 1 covers
            // samples 1000 to 1999.
            const auto begin = t * windowSamples / frames;
            // Cutting the end at the real length keeps padding out of the mean. With 240 frames
            // and 1500 samples, frame 1 averages samples 1000 to 1499 at full level, while frame 2
            // has its end below its begin and gives 0.
            const auto end = std::min(length, (t + 1) * windowSamples / frames);
            double sum = 0;
            for (auto i = begin; i < end; ++i)
                sum += samples[static_cast<std::size_t>(i)];
            out[t] = end > begin ? static_cast<float>(sum / static_cast<double>(end - begin)) : 0.0f;
        }
        MLKernelOutputs outputs{{"melspectrogram_features", MLFeatureValue(mel)}};
        if (reportsLength) {
            auto melLength = std::make_shared<MLMultiArray>(Shape{1}, MLMultiArrayDataType::int32);
            // Rounds up so that a partly filled frame still counts: 1500 samples at 240 frames
            // give 599999 / 240000 = 2.
            melLength->setValue(0, static_cast<double>((length * frames + windowSamples - 1) / windowSamples));
            outputs.emplace("mel_length", MLFeatureValue(melLength));
        }
        return outputs;
    };
}

MLFunctionKind::Predict encoderKernel(const MLKindContext& context) {
    const auto& p = context.parameters();
    const int vocabulary = p.value("vocabSize", 0);
    const bool vocabMajor = p.value("layout", std::string("timeMajor")) == "vocabMajor";
    const auto outputName = p.value("outputName", std::string("ctc_head_raw_output"));
    const double probability = p.value("probability", 0.9);
    // The bounds are exclusive because the logarithm below is infinite at 0 and 1, and the negated
    // test also rejects NaN. A missing "vocabSize" defaults to 0 and is refused as well. For
    // probability 0.9 and V = 64 the logit is ln(9 · 64) ≈ 6.36, and the softmax gives 576 / (576
    // + 64) = 0.9.
    if (vocabulary < 1 || !(probability > 0 && probability < 1))
        throw context.invalidParameters("vocabSize or probability");
    // With the other V columns at 0, this logit gives the heard column `probability`.
    const auto heard = static_cast<float>(std::log(probability / (1 - probability) * vocabulary));
    return [=](const MLKernelCall& call) {
        ++encoderCounter();
        const auto& mel = call.inputArray("melspectrogram_features");
        const auto frames = mel.shape().back();
        const auto valid = firstInteger(call.inputArray("mel_length"));
        const auto columns = static_cast<std::int64_t>(vocabulary) + 1;
        // Just one column per frame is written below, so the heard probability holds only while
        // the remaining elements are 0.
        auto logits = std::make_shared<MLMultiArray>(
            vocabMajor ? Shape{1, columns, 1, frames} : Shape{1, frames, columns}, MLMultiArrayDataType::float32);
        for (std::int64_t t = 0; t < frames; ++t) {
            const auto token = t < valid ? tokenFromLevel(mel.value(t)) : std::nullopt;
            // The blank is the last column, index V. A level that codes no token, or a token the
            // vocabulary lacks, falls back to it, which also keeps the write inside the V + 1
            // columns.
            const auto column = token && *token < vocabulary ? *token : vocabulary;
            if (vocabMajor) {
                logits->setValue({0, column, 0, t}, heard);
            } else {
                logits->setValue({0, t, column}, heard);
            }
        }
        return MLKernelOutputs{{outputName, MLFeatureValue(logits)}};
    };
}

std::string parametersJson(const Json& parameters) { return parameters.dump(); }

} // namespace

void registerCtcFakeKinds() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& registry = platform::coreml::MLModelKindRegistry::shared();
        registry.registerKind("ctc.fake.mel", std::make_shared<MLFunctionKind>(melKernel));
        registry.registerKind("ctc.fake.encoder", std::make_shared<MLFunctionKind>(encoderKernel));
    });
}

// The counters are cleared one after the other, not as one step, so call this while no model is
// running.
void CtcCallLog::reset() {
    melCounter() = 0;
    encoderCounter() = 0;
}
int CtcCallLog::melRuns() { return melCounter(); }
int CtcCallLog::encoderRuns() { return encoderCounter(); }

// Registers the kinds first, as the written models refer to them by name. The registry lives in
// this process, so another process opening the folder has to register them itself.
void writeCtcBundle(const std::filesystem::path& folder, const CtcBundleSpec& spec) {
    registerCtcFakeKinds();
    const std::int64_t frames = spec.framesPerWindow;
    // An empty piece list gives a "vocabSize" of 0, which encoderKernel refuses.
    const auto vocabulary = static_cast<std::int64_t>(spec.pieces.size());
    FakeModel mel("ctc.fake.mel");
    mel.input("audio", spec.audioFloat16 ? "float16" : "float32",
              spec.audioTwoDimensional ? std::vector<std::int64_t>{1, windowSamples}
                                       : std::vector<std::int64_t>{windowSamples})
        .input("audio_length", "int32", {1})
        .output("melspectrogram_features", "float32", {1, 1, frames});
    // The declared output and the "reportsMelLength" parameter must change together, or the model
    // would declare something else than its kernel returns.
    if (spec.reportsMelLength) mel.output("mel_length", "int32", {1});
    mel.parameters(parametersJson({{"framesPerWindow", frames}, {"reportsMelLength", spec.reportsMelLength}}))
        .writeCompiled(folder, "MelSpectrogram");
    // This must agree with the shape encoderKernel builds. In both places, a layout other than
    // "vocabMajor" counts as time-major.
    const auto logitShape = spec.layout == "vocabMajor" ? std::vector<std::int64_t>{1, vocabulary + 1, 1, frames}
                                                        : std::vector<std::int64_t>{1, frames, vocabulary + 1};
    FakeModel("ctc.fake.encoder")
        .input("melspectrogram_features", "float32", {1, 1, frames})
        .input("mel_length", "int32", {1})
        .input("input_1", "float16", {1, 1, 1, 1})
        .output(spec.outputName, "float32", logitShape)
        .parameters(parametersJson({{"vocabSize", vocabulary},
                                    {"layout", spec.layout},
                                    {"outputName", spec.outputName},
                                    {"probability", spec.probability}}))
        .writeCompiled(folder, "AudioEncoder");
    if (spec.writeVocabulary) writeVocabJson(folder, spec.pieces);
    // The tokenizer file does not depend on the spec's pieces, so a spec with its own pieces gets
    // a vocab.json that can differ from its tokenizer.json.
    if (spec.writeTokenizer) writeTokenizerJson(folder);
}

} // namespace testsupport::ctc
