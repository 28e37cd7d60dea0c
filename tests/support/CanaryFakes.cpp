/*
 * Carries a scripted token sequence through four fake model kernels, so a test can tell from the
 * decoded tokens whether the caller passed arrays, lengths and masks on correctly. scriptedSamples
 * turns tokens into signal levels, the preprocessor averages them per hop, the encoder turns the
 * averages back into codes, and the decoder rebuilds the script and emits its next token for the
 * projection to mark. writeCanaryModels writes the model files that name these kinds and hands
 * neighbouring stages matching scales. FakeKinds registers the kernels and logs what the
 * preprocessor and decoder received.
 */
#include "tests/support/CanaryFakes.hpp"

#include "platform/core/Json.hpp"
#include "platform/coreml/MLFunctionKind.hpp"
#include "tests/support/FakeKindSupport.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>

namespace testsupport::canary {
namespace {

using platform::coreml::MLFeatureValue;
using platform::coreml::MLFunctionKind;
using platform::coreml::MLKernelCall;
using platform::coreml::MLKernelOutputs;
using platform::coreml::MLKindContext;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Predict = MLFunctionKind::Predict;

constexpr std::int64_t samplesPerFrame = 1280;
constexpr std::int64_t samplesPerHop = 160;
// samplesPerFrame has to stay samplesPerHop × hopsPerFrame (160 × 8 = 1280), or script frames and
// encoder frames drift apart.
constexpr std::int64_t hopsPerFrame = 8;
constexpr double levels = 64.0;
constexpr std::int64_t hidden = 1024;
// A script that contains token 3 yields the same decoder output there as the end of the script.
constexpr int endToken = 3;

// Shape and element type come from the model's own description, so a BundleSpec with another type
// or frame count needs no change in the kernels. They write only the places that carry a value and
// count on the rest being zero.
std::shared_ptr<MLMultiArray> declared(const MLKernelCall& call, const std::string& name) {
    const auto* output = call.description().outputDescription(name);
    if (!output || !output->multiArrayConstraint) throw std::runtime_error("no declared output " + name);
    return std::make_shared<MLMultiArray>(output->multiArrayConstraint->shape, output->multiArrayConstraint->dataType);
}

std::shared_ptr<MLMultiArray> scalar(double value) {
    auto array = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1}, MLMultiArrayDataType::int32);
    array->setValue(0, value);
    return array;
}

using RecordWindow = std::function<void(const CallLog::Window&)>;
using RecordDecoderRun = std::function<void(const std::vector<float>& encoderMask)>;

// The length is held within the signal before it is used or logged, so the log shows the clamped
// value. Only full hops count: 1500 samples give 9 hops, and the last 60 samples are dropped. A
// full 240000-sample window fills 1500 of the 1501 declared columns.
Predict preprocessor(const RecordWindow& record) {
    return [record](const MLKernelCall& call) -> MLKernelOutputs {
        const auto& signal = call.inputArray("audio_signal");
        const auto length =
            std::clamp<std::int64_t>(fakes::firstInteger(call.inputArray("audio_length")), 0, signal.shape()[1]);
        record({length, static_cast<float>(signal.value({0, 0}))});
        auto processed = declared(call, "processed");
        const auto hops = std::min(processed->shape()[2], length / samplesPerHop);
        for (std::int64_t m = 0; m < hops; ++m) {
            double sum = 0;
            for (std::int64_t k = 0; k < samplesPerHop; ++k)
                sum += signal.value({0, m * samplesPerHop + k});
            processed->setValue({0, 0, m}, sum / samplesPerHop);
        }
        const std::int64_t frames = length / samplesPerHop;
        return {{"processed", MLFeatureValue(processed)},
                {"processed_length", MLFeatureValue(scalar(static_cast<double>(frames)))}};
    };
}

Predict encoder(const MLKindContext& context) {
    const double scale = context.parameters().value("scale", 1.0);
    return [scale](const MLKernelCall& call) -> MLKernelOutputs {
        const auto& features = call.inputArray("features");
        const auto featureLength = fakes::firstInteger(call.inputArray("features_length"));
        auto encoded = declared(call, "encoder");
        const auto width = encoded->shape()[1], frames = encoded->shape()[2];
        // Only frames whose hops all hold real samples carry a code.
        const auto hops = std::min(features.shape()[2], featureLength);
        // A partly covered frame gets no code but still counts in encoder_length: with 20 valid
        // hops, frames 0 and 1 can carry codes while the length is (20 + 7) / 8 = 3.
        for (std::int64_t t = 0; t < frames && (t + 1) * hopsPerFrame <= hops; ++t) {
            // The middle hops of the frame, away from the edges a resampler smears.
            double sum = 0;
            for (std::int64_t m = t * hopsPerFrame + 2; m < t * hopsPerFrame + 6; ++m)
                sum += features.value({0, 0, m});
            // Token 4 is held at 5/64, so the mean times 64 rounds back to code 5. Rounding
            // absorbs errors below half a level, and code 0 is silence, which stays unwritten.
            const auto code = std::lround(sum / 4 * levels);
            if (code <= 0) continue;
            encoded->setValue({0, 0, t}, static_cast<double>(code) * scale);
            // The same code at both ends of the hidden axis lets the decoder notice a caller that
            // copied the embeddings with the wrong stride or axis order.
            encoded->setValue({0, width - 1, t}, static_cast<double>(code) * scale);
        }
        const std::int64_t encodedFrames = (featureLength + 7) / 8;
        return {{"encoder", MLFeatureValue(encoded)},
                {"encoder_length", MLFeatureValue(scalar(static_cast<double>(encodedFrames)))}};
    };
}

// Keeps no state between runs: each run derives the script from the embeddings and its position in
// it from the decoder mask. The model files written here set no "promptLength", so the default of
// 10 applies to them.
Predict decoder(const MLKindContext& context, const RecordDecoderRun& record) {
    const double scale = context.parameters().value("scale", 1.0);
    const double encoderScale = context.parameters().value("encoderScale", 1.0);
    const std::int64_t promptLength = context.parameters().value("promptLength", std::int64_t{10});
    return [scale, encoderScale, promptLength, record](const MLKernelCall& call) -> MLKernelOutputs {
        const auto& ids = call.inputArray("input_ids");
        const auto& decoderMask = call.inputArray("decoder_mask");
        const auto& embeddings = call.inputArray("encoder_embeddings");
        const auto& encoderMask = call.inputArray("encoder_mask");
        std::vector<int> script;
        std::vector<float> maskValues;
        for (std::int64_t t = 0; t < encoderMask.shape()[1]; ++t) {
            maskValues.push_back(static_cast<float>(encoderMask.value({0, t})));
            const auto first = embeddings.value({0, t, 0}), last = embeddings.value({0, t, hidden - 1});
            // Exact comparison works because the encoder wrote one value to both ends. It runs
            // before the mask is looked at, so masked frames are checked as well.
            if (first != last) throw std::runtime_error("encoder embeddings misread at frame " + std::to_string(t));
            // Silent and masked frames are skipped without leaving a gap, so script indices count
            // tokens, not frames.
            if (maskValues.back() != 1.0f || first == 0) continue;
            script.push_back(static_cast<int>(std::lround(first / encoderScale)) - 1);
        }
        // Counts the leading ones only; a gap in the mask ends the filled part.
        std::int64_t filled = 0;
        while (filled < decoderMask.shape()[1] && decoderMask.value({0, filled}) == 1.0)
            ++filled;
        // With a prompt of 10 and 12 filled positions, ids 10 and 11 must equal script[0] and
        // script[1]; the run then emits script[2] at position 11.
        for (auto i = promptLength; i < filled; ++i) {
            const auto expected = static_cast<std::size_t>(i - promptLength);
            if (expected >= script.size() || ids.value({0, i}) != script[expected])
                throw std::runtime_error("decoder ids after the prompt are not the script");
        }
        record(maskValues);
        // With fewer filled positions than the prompt length the difference is negative and wraps
        // to a huge index, so the end token is chosen.
        const auto generated = static_cast<std::size_t>(filled - promptLength);
        const int next = generated < script.size() ? script[generated] : endToken;
        auto output = declared(call, "decoder");
        if (filled >= 1 && filled - 1 < output->shape()[1]) output->setValue({0, filled - 1, 0}, next * scale);
        return {{"decoder", MLFeatureValue(output)}};
    };
}

Predict projection(const MLKindContext& context) {
    const double scale = context.parameters().value("scale", 1.0);
    const double peak = context.parameters().value("peak", 1.0);
    return [scale, peak](const MLKernelCall& call) -> MLKernelOutputs {
        // Undoes the decoder's scale to get the token back. A token outside the logits marks
        // nothing.
        const auto token = std::lround(call.inputArray("hidden").value({0, 0}) / scale);
        auto logits = declared(call, "logits");
        if (token >= 0 && token < logits->count()) logits->setValue(token, peak);
        return {{"logits", MLFeatureValue(logits)}};
    };
}

// A float as exact JSON text.
std::string number(float value) { return platform::Json(value).dump(); }

} // namespace

std::vector<float> scriptedSamples(const std::vector<std::optional<int>>& frames, std::size_t tailSamples) {
    std::vector<float> samples(frames.size() * samplesPerFrame + tailSamples, 0.0f);
    for (std::size_t f = 0; f < frames.size(); ++f) {
        if (!frames[f]) continue;
        // The upper limit keeps the level below full scale: token 62 gives 63/64.
        if (*frames[f] < 0 || *frames[f] > 62) throw std::invalid_argument("script tokens are 0 to 62");
        std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(f * samplesPerFrame), samplesPerFrame,
                    static_cast<float>((*frames[f] + 1) / levels));
    }
    return samples;
}

FakeKinds::FakeKinds() {
    const auto record = recorder();
    add("canary.fake.preprocessor", [record](const MLKindContext&) {
        return preprocessor([record](const CallLog::Window& window) {
            record([&](CallLog& log) { log.preprocessorCalls.push_back(window); });
        });
    });
    add("canary.fake.encoder", encoder);
    add("canary.fake.decoder", [record](const MLKindContext& context) {
        return decoder(context, [record](const std::vector<float>& encoderMask) {
            record([&](CallLog& log) {
                // The counter goes up on every run, but only the first run's mask is kept.
                if (log.decoderRuns++ == 0) log.firstEncoderMask = encoderMask;
            });
        });
    });
    add("canary.fake.projection", projection);
}

// Ids 0 to 4, the end token among them, share one piece and cannot be told apart in decoded text;
// from 5 on each id has its own, such as "▁w7".
std::string defaultPiece(int id) { return id < 5 ? "<unk>" : "\xE2\x96\x81w" + std::to_string(id); }

std::filesystem::path writeCanaryModels(const std::filesystem::path& folder, const BundleSpec& spec) {
    const auto encoderName = std::string(norvox::encoderModelName(spec.precision));
    const auto decoderName = std::string(norvox::decoderModelName(spec.precision));
    FakeModel("canary.fake.preprocessor")
        .input("audio_signal", "float32", {1, 240000})
        .input("audio_length", "int32", {1})
        .output("processed", "float32", {1, 128, 1501})
        .output("processed_length", "int32", {1})
        .writeCompiled(folder, "Preprocessor");
    FakeModel("canary.fake.encoder")
        .input("features", "float32", {1, 128, 1501})
        .input("features_length", "int32", {1})
        .output("encoder", spec.encoderType, {1, hidden, spec.encoderFrames})
        .output("encoder_length", "int32", {1})
        .parameters(R"({"scale": )" + number(spec.encoderScale) + "}")
        .writeCompiled(folder, encoderName);
    const auto length = spec.decoderLength.value_or(128);
    auto decoderModel = FakeModel("canary.fake.decoder");
    // Without a decoder length the two inputs are declared with an open dimension (-1), while the
    // output keeps 128 positions.
    if (spec.decoderLength) {
        decoderModel.input("input_ids", "int32", {1, length}).input("decoder_mask", "float32", {1, length});
    } else {
        decoderModel.inputJson(R"({"name": "input_ids", "type": "multiArray", "dataType": "int32", "shape": [1, -1]})")
            .inputJson(R"({"name": "decoder_mask", "type": "multiArray", "dataType": "float32", "shape": [1, -1]})");
    }
    // The decoder gets the encoder's scale as "encoderScale", and the projection below gets the
    // decoder's scale. Each stage divides by what the stage before multiplied with, so these pairs
    // must stay equal.
    decoderModel.input("encoder_embeddings", "float32", {1, 188, hidden})
        .input("encoder_mask", "float32", {1, 188})
        .output("decoder", spec.decoderType, {1, length, hidden})
        .parameters(R"({"scale": )" + number(spec.decoderScale) + R"(, "encoderScale": )" + number(spec.encoderScale) +
                    "}")
        .writeCompiled(folder, decoderName);
    if (!spec.withoutProjection) {
        auto model = FakeModel("canary.fake.projection")
                         .input("hidden", "float32", {1, hidden})
                         .output("logits", spec.logitsType, {1, spec.vocabularySize})
                         .parameters(R"({"scale": )" + number(spec.decoderScale) + R"(, "peak": )" +
                                     number(spec.logitsPeak) + "}");
        if (spec.projectionAsPackage) {
            model.writePackage(folder, "Projection");
        } else {
            model.writeCompiled(folder, "Projection");
        }
    }
    platform::Json vocabulary = platform::Json::object();
    // A given vocabulary replaces the default pieces entirely; the two are not merged.
    if (spec.vocabulary.empty()) {
        for (int id = 0; id < spec.vocabularySize; ++id)
            vocabulary[std::to_string(id)] = defaultPiece(id);
    } else {
        for (const auto& [id, piece] : spec.vocabulary)
            vocabulary[std::to_string(id)] = piece;
    }
    fakes::writeText(folder / "vocab.json", vocabulary.dump());
    return folder;
}

} // namespace testsupport::canary
