/*
 * Replaces the networks of the unified engine with small deterministic kernels and makes the audio
 * and model folders that drive them. ScriptedAudio turns tokens into chords, the encoder kernel
 * reads them back from the mel bands, the decoder kernel passes the last target on, and the joint
 * kernel combines both into a token. The folder that writeUnifiedBundle() writes refers to the
 * kernels by kind name and hands them their settings as JSON parameters, so a UnifiedFakeKinds has
 * to provide those names. The three kernels share its one log, which tests read afterwards.
 */
#include "tests/support/UnifiedFakes.hpp"

#include "platform/core/Json.hpp"
#include "platform/coreml/MLFunctionKind.hpp"
#include "tests/support/FakeKindSupport.hpp"
#include "tests/support/FakeModels.hpp"

#include "Norvox/Foundation/Audio/AudioMelSpectrogram.hpp"

#include <array>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace testsupport::unified {
namespace {

using fakes::firstInteger;
using fakes::FloatReader;
using platform::Json;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLFunctionKind;
using platform::coreml::MLKernelCall;
using platform::coreml::MLKernelOutputs;
using platform::coreml::MLKindContext;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Predict = MLFunctionKind::Predict;
using Shape = MLMultiArray::Shape;

constexpr std::int64_t melFramesPerFrame = 8;
// One marker, tokenBits and secondBits together: 1 + 6 + 5 = 12. A change to either bit count has
// to change this sum too, or bits of the code are never sounded or read.
constexpr int positions = 12;
constexpr int firstBin = 16;
// The last position lands on bin 16 + 20 * 11 = 236, still below bin 256, the upper limit of a
// 512-point transform.
constexpr int binStep = 20;
constexpr int tokenBits = 6;
constexpr int secondBits = 5;
// With all 12 tones on, the sum cannot pass 12 * 0.03 = 0.36, so the chord stays well within the
// -1 to 1 range of float audio.
constexpr float amplitude = 0.03f;
constexpr float threshold = 0.5f;

// The mel band read for each code position (of the 128-band front end).
const std::array<int, positions>& codeBands() {
    // Computed once, on first use, by a static initialiser that the language makes thread-safe.
    // The bands come from the filterbank rather than from a fixed table, so they follow its layout
    // as long as the arguments here match the front end under test.
    static const auto bands = [] {
        const auto filterbank = norvox::AudioMelSpectrogram::createMelFilterbank(512, 128, 16000, 0, 8000);
        std::array<int, positions> result{};
        for (int p = 0; p < positions; ++p) {
            const auto bin =
                static_cast<std::size_t>(firstBin) + static_cast<std::size_t>(binStep) * static_cast<std::size_t>(p);
            int best = 0;
            // Picks the band with the greatest weight at the tone's bin. Neighbouring mel filters
            // overlap, so several can respond; on equal weights the lower band stays.
            for (int band = 1; band < static_cast<int>(filterbank.size()); ++band) {
                if (filterbank[static_cast<std::size_t>(band)][bin] > filterbank[static_cast<std::size_t>(best)][bin])
                    best = band;
            }
            result[static_cast<std::size_t>(p)] = best;
        }
        return result;
    }();
    return bands;
}

bool declares(const MLKernelCall& call, const std::string& name) {
    return call.description().outputDescription(name) != nullptr;
}

std::shared_ptr<MLMultiArray> scalar(MLMultiArrayDataType type, double value) {
    auto array = std::make_shared<MLMultiArray>(Shape{1}, type);
    array->setValue(0, value);
    return array;
}

Predict encoderKernel(const MLKindContext& context, const std::shared_ptr<UnifiedFakeLog>& log) {
    const std::int64_t width = context.parameters().value("width", 8);
    // The joint reads elements 0 to 2 and compares elements 0 and 1 with those at width - 2 and
    // width - 1. From width 6 on, these two groups do not overlap.
    if (width < 6) throw context.invalidParameters("width below 6");
    return [width, log](const MLKernelCall& call) -> MLKernelOutputs {
        const auto& melArray = call.inputArray("mel");
        const FloatReader mel(melArray, "mel");
        const auto frames = melArray.shape().at(2);
        const auto length = firstInteger(call.inputArray("mel_length"));
        log->recordEncoder(frames, length);
        // Rounds up, so a partial group still gives a step: 769 mel frames give (769 + 7) / 8 = 97
        // steps. The count follows the array's size, while encoder_length below follows
        // mel_length, so padding shows up as a difference between the two.
        const auto steps = (frames + melFramesPerFrame - 1) / melFramesPerFrame;
        auto encoded = std::make_shared<MLMultiArray>(Shape{1, width, steps}, MLMultiArrayDataType::float32);
        auto* data = static_cast<float*>(encoded->dataPointer());
        for (std::int64_t t = 0; t < steps; ++t) {
            const auto column = t * melFramesPerFrame + melFramesPerFrame / 2;
            // The middle frame of a partial last group may not exist. With 769 frames, step 96
            // would read column 772, so it counts as silence instead of reading past the array.
            const auto code = column < frames ? ScriptedAudio::decode([&](int band) { return mel.at(0, band, column); })
                                              : std::nullopt;
            // The array is laid out feature by feature, so one step's vector is spread out with a
            // stride of steps: feature i of step t lies at i * steps + t.
            nemotron::writeFrameVector([&](std::int64_t i) -> float& { return data[i * steps + t]; }, width, code, t);
        }
        MLKernelOutputs outputs{{"encoder", MLFeatureValue(encoded)}};
        if (declares(call, "encoder_length")) {
            const std::int64_t validSteps = (length + melFramesPerFrame - 1) / melFramesPerFrame;
            outputs["encoder_length"] =
                MLFeatureValue(scalar(MLMultiArrayDataType::int32, static_cast<double>(validSteps)));
        }
        return outputs;
    };
}

// Takes the output shape from the model's own description when the kernel is made, so a model
// without a "decoder" output fails there and not at its first prediction. The shape has to be
// fully fixed, since arrays are created from it directly.
Predict decoderKernel(const MLKindContext& context, const std::shared_ptr<UnifiedFakeLog>& log) {
    const auto* declared = context.description().outputDescription("decoder");
    if (!declared) throw context.invalidParameters("no output decoder");
    const auto shape = declared->multiArrayConstraint->shape;
    return [shape, log](const MLKernelCall& call) -> MLKernelOutputs {
        log->recordDecoder();
        const auto target = static_cast<double>(firstInteger(call.inputArray("targets")));
        auto decoder = std::make_shared<MLMultiArray>(shape, MLMultiArrayDataType::float32);
        decoder->setValue({0, 0, 0}, target);
        // The target is repeated at the far end of the vector, at element 3 for a hidden size of
        // 4, so that both ends of the decoder output carry it.
        decoder->setValue({0, shape.at(1) - 1, 0}, target);
        MLKernelOutputs outputs{{"decoder", MLFeatureValue(decoder)}};
        for (const auto* name : {"h", "c"}) {
            // Works on a copy, so the caller's input state stays as it was and only the returned
            // state carries the new target.
            auto state = call.inputArray(std::string(name) + "_in").copy();
            state->setValue(0, target);
            outputs[std::string(name) + "_out"] = MLFeatureValue(state);
        }
        return outputs;
    };
}

Predict jointKernel(const MLKindContext& context, const std::shared_ptr<UnifiedFakeLog>& log) {
    const auto& p = context.parameters();
    const std::int64_t blank = p.value("blank", 1024);
    const int alwaysToken = p.value("alwaysToken", -1);
    const int failOnCall = p.value("failOnCall", 0);
    // Held by shared pointer because the closure can be copied and its call operator is const;
    // copies then go on with one count. The count belongs to this kernel, so resetting the log
    // does not restart it.
    auto calls = std::make_shared<std::atomic<int>>(0);
    return [=](const MLKernelCall& call) -> MLKernelOutputs {
        log->recordJoint();
        // The increment comes first, so the first call compares 1 and a failOnCall of 0 never
        // matches. The call has already been logged, which means that a failing call is included
        // in jointRuns().
        if (++*calls == failOnCall) throw std::runtime_error("scripted joint failure");
        const auto& step = call.inputArray("encoder_step");
        const FloatReader encoder(step, "encoder_step");
        const auto width = step.shape().at(1);
        // The encoder vector repeats its first two elements at its end. If the step was cut out of
        // the [1, D, T] output with the wrong stride, the two ends come from different places and
        // the mismatch stops the test here rather than as an odd token later.
        if (encoder.at(0, 0, 0) != encoder.at(0, width - 2, 0) || encoder.at(0, 1, 0) != encoder.at(0, width - 1, 0)) {
            throw std::runtime_error("encoder_step read past its strides");
        }
        const auto& decoderStep = call.inputArray("decoder_step");
        const FloatReader decoder(decoderStep, "decoder_step");
        const auto last = static_cast<int>(decoder.at(0, 0, 0));
        // Zero is a valid forced token, so only negative values turn to the scripted decision,
        // which needs the last target as well as the encoder's elements 0 to 2.
        const auto chosen = alwaysToken >= 0
                                ? alwaysToken
                                : nemotron::decideScripted(encoder.at(0, 0, 0), static_cast<int>(encoder.at(0, 1, 0)),
                                                           static_cast<int>(encoder.at(0, 2, 0)), last, blank);
        MLKernelOutputs outputs;
        if (declares(call, "token_id")) {
            outputs["token_id"] = MLFeatureValue(scalar(MLMultiArrayDataType::int32, static_cast<double>(chosen)));
        }
        if (declares(call, "token_prob"))
            outputs["token_prob"] = MLFeatureValue(scalar(MLMultiArrayDataType::float32, 0.5));
        return outputs;
    };
}

FakeModel encoderModel(const UnifiedBundleSpec& spec) {
    // The width goes in twice, as the declared output shape and as the kernel's parameter, and the
    // two must agree because the kernel sizes its array from the parameter alone.
    auto model = FakeModel("unified.fake.encoder")
                     .input("mel", "float32", {1, spec.config.melFeatures, -1})
                     .input("mel_length", "int32", {1})
                     .output("encoder", "float32", {1, spec.encodedWidth, -1})
                     .parameters(Json{{"width", spec.encodedWidth}}.dump());
    if (spec.encoderLength) model.output("encoder_length", "int32", {1});
    return model;
}

} // namespace

ScriptedAudio& ScriptedAudio::token(int token, std::optional<int> secondToken) {
    if (token < 0 || token >= 1 << tokenBits || (secondToken && (*secondToken < 0 || *secondToken >= 30))) {
        throw std::invalid_argument("scripted unified tokens lie in 0..63, second tokens in 0..30");
    }
    // The frame is stored as a code; sound is made only in samples(), so token() and silence()
    // calls can be chained in stream order.
    frames_.push_back(eou::FrameCode{token, secondToken});
    return *this;
}

ScriptedAudio& ScriptedAudio::silence(int frames) {
    frames_.insert(frames_.end(), static_cast<std::size_t>(frames), std::nullopt);
    return *this;
}

std::vector<float> ScriptedAudio::samples() const {
    std::vector<float> samples(frames_.size() * frameSamples, 0.0f);
    for (std::size_t frame = 0; frame < frames_.size(); ++frame) {
        if (!frames_[frame]) continue;
        const auto& code = *frames_[frame];
        const auto second = static_cast<std::uint32_t>(code.secondToken ? *code.secondToken + 1 : 0);
        // Packs marker, token and second token from the lowest bit up. Token 5 with second token 2
        // gives 1 + (5 << 1) + (3 << 7) = 395, which sounds positions 0, 1, 3, 7 and 8. The second
        // token is stored plus one, so that 0 can mean none.
        const auto on = 1u | static_cast<std::uint32_t>(code.token) << 1 | second << (1 + tokenBits);
        for (int p = 0; p < positions; ++p) {
            if (!(on >> p & 1u)) continue;
            const double step = 2 * std::numbers::pi * (firstBin + binStep * p) / 512.0;
            for (std::size_t i = 0; i < frameSamples; ++i) {
                // The phase counts from the start of the stream and not of the frame, so a tone
                // that is on in two neighbouring frames runs on without a jump at their border.
                const auto n = frame * frameSamples + i;
                samples[n] += amplitude * static_cast<float>(std::sin(step * static_cast<double>(n)));
            }
        }
    }
    return samples;
}

// Undoes the packing in samples(). For the bits 395, (395 >> 1) & 63 gives token 5, and (395 >> 7)
// & 31 gives 3, hence second token 2.
std::optional<eou::FrameCode> ScriptedAudio::decode(const std::function<float(int band)>& melAt) {
    std::uint32_t on = 0;
    for (int p = 0; p < positions; ++p) {
        if (melAt(codeBands()[static_cast<std::size_t>(p)]) > threshold) on |= 1u << p;
    }
    // Without the marker the other bits are ignored. The marker is also what tells token 0, which
    // sounds no token bits, from silence.
    if (!(on & 1u)) return std::nullopt;
    eou::FrameCode code;
    code.token = static_cast<int>(on >> 1 & ((1u << tokenBits) - 1));
    if (const auto second = on >> (1 + tokenBits) & ((1u << secondBits) - 1); second > 0) code.secondToken = second - 1;
    return code;
}

// The counters are cleared before the lock is taken, so the log is not emptied as one step. Call
// it while no prediction is running.
void UnifiedFakeLog::reset() {
    encoder_ = 0;
    decoder_ = 0;
    joint_ = 0;
    const std::lock_guard guard(lock_);
    melFrames_.clear();
    melLengths_.clear();
}

std::vector<std::int64_t> UnifiedFakeLog::melFrames() const {
    const std::lock_guard guard(lock_);
    return melFrames_;
}

std::vector<std::int64_t> UnifiedFakeLog::melLengths() const {
    const std::lock_guard guard(lock_);
    return melLengths_;
}

void UnifiedFakeLog::recordEncoder(std::int64_t frames, std::int64_t length) {
    ++encoder_;
    // Both lists grow under one lock, so entry i of each belongs to the same call even when
    // encoders run in parallel.
    const std::lock_guard guard(lock_);
    melFrames_.push_back(frames);
    melLengths_.push_back(length);
}

UnifiedFakeKinds::UnifiedFakeKinds() : log_(std::make_shared<UnifiedFakeLog>()) {
    using Kernel = Predict (*)(const MLKindContext&, const std::shared_ptr<UnifiedFakeLog>&);
    for (const auto& entry : {std::pair<const char*, Kernel>{"unified.fake.encoder", encoderKernel},
                              {"unified.fake.decoder", decoderKernel},
                              {"unified.fake.joint", jointKernel}}) {
        const auto kernel = entry.second;
        // The closure holds its own share of the log, so a kernel that outlives this object can
        // still record.
        auto kind = std::make_shared<MLFunctionKind>(
            [log = log_, kernel](const MLKindContext& context) { return kernel(context, log); });
        registrations_.push_back(
            std::make_unique<platform::coreml::MLModelKindRegistry::ScopedRegistration>(entry.first, std::move(kind)));
    }
}

norvox::UnifiedConfig smallConfig(int chunkFrames, int rightFrames) {
    norvox::UnifiedConfig config;
    config.chunkFrames = chunkFrames;
    config.rightFrames = rightFrames;
    config.decoderLayers = 1;
    config.decoderHidden = 4;
    return config;
}

std::filesystem::path writeUnifiedBundle(const std::filesystem::path& folder, const UnifiedBundleSpec& spec) {
    const auto& c = spec.config;
    // Only the exact text "int8" adds a suffix; other values, "fp16" among them, give the bare
    // name. Both encoders use it, the decoder and the joint do not.
    const std::string suffix = spec.precision == "int8" ? "_int8" : "";
    if (spec.streamingEncoder) {
        encoderModel(spec).writeCompiled(folder, "parakeet_unified_encoder_streaming_" + c.contextSuffix() + suffix);
    }
    if (spec.offlineEncoder) encoderModel(spec).writeCompiled(folder, "parakeet_unified_encoder" + suffix);
    const std::vector<std::int64_t> state{c.decoderLayers, 1, c.decoderHidden};
    FakeModel("unified.fake.decoder")
        .input("targets", "int32", {1, 1})
        .input("target_length", "int32", {1})
        .input("h_in", "float32", state)
        .input("c_in", "float32", state)
        .output("decoder", "float32", {1, c.decoderHidden, 1})
        .output("h_out", "float32", state)
        .output("c_out", "float32", state)
        .writeCompiled(folder, "parakeet_unified_decoder");
    // The blank id is handed over from the configuration, so the kernel and the engine agree on
    // which id means blank. The two widths must match what the encoder and the decoder above put
    // out.
    auto joint =
        FakeModel("unified.fake.joint")
            .input("encoder_step", "float32", {1, spec.encodedWidth, 1})
            .input("decoder_step", "float32", {1, c.decoderHidden, 1})
            .parameters(
                Json{{"blank", c.blankIdx}, {"alwaysToken", spec.alwaysToken}, {"failOnCall", spec.failOnCall}}.dump());
    if (spec.tokenId) joint.output("token_id", "int32", {1});
    if (spec.tokenProb) joint.output("token_prob", "float32", {1});
    joint.writeCompiled(folder, "parakeet_unified_joint_decision_single_step");

    auto vocabulary = Json::object();
    for (int id = 0; id < spec.vocabularySize; ++id)
        vocabulary[std::to_string(id)] = "\u2581w" + std::to_string(id);
    fakes::writeText(folder / "vocab.json", vocabulary.dump());
    fakes::writeText(folder / "metadata.json", "{}");
    return folder;
}

} // namespace testsupport::unified
