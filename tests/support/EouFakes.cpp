/*
 * Plays a scripted clip through fake encoder, decoder and joint models, so that a wrong stride,
 * frame or state shows up as a wrong token or an exception. The encoder kernel turns mel frames
 * into marked vectors, the decoder kernel echoes its target, and the joint and fused kernels both
 * end in decide(). All kernels count their calls in one process-wide set of counters, which
 * FakeCallLog reads and resets. The model builders declare the inputs and outputs the kernels look
 * up, so names and shapes must change on both sides together.
 */
#include "tests/support/EouFakes.hpp"

#include "platform/core/Json.hpp"
#include "tests/support/FakeKindSupport.hpp"

#include <atomic>
#include <mutex>

namespace testsupport::eou {
namespace {

using fakes::firstInteger;
using fakes::FloatReader;
using platform::Json;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLKernelCall;
using platform::coreml::MLKernelOutputs;
using platform::coreml::MLKindContext;
using platform::coreml::MLModelDescription;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Predict = platform::coreml::MLFunctionKind::Predict;
using Shape = MLMultiArray::Shape;

// Width of the decoder output and of both states; the joint compares elements 0 and 639 of its
// decoder input.
constexpr int decoderWidth = 640;
constexpr int melBands = 128;
// A value no real decision vector holds, written where only a misread would look.
constexpr float misread = -7.0f;

// The run counts are atomics and need no lock; the growing vector does, since kernels may run on
// several threads.
struct Counters {
    std::atomic<int> encoder{0};
    std::atomic<int> decoder{0};
    std::atomic<int> joint{0};
    std::atomic<int> fused{0};
    std::mutex lengthsLock;
    std::vector<std::int64_t> cacheLengths; // guarded by lengthsLock
};

// A function-local static is created once, on first use, even when several threads get here
// together.
Counters& counters() {
    static Counters shared;
    return shared;
}

// Lets a kernel leave out an output that the bundle chose not to declare.
bool declares(const MLModelDescription& description, const std::string& name) {
    return description.outputDescription(name) != nullptr;
}

// A new array of the declared output `name` holding `value` at element 0.
std::shared_ptr<MLMultiArray> scalarOutput(const MLModelDescription& description, const std::string& name,
                                           double value) {
    // Both dereferences are unchecked: `name` must be a declared multi-array output. Its declared
    // type decides how the value is stored.
    const auto& constraint = *description.outputDescription(name)->multiArrayConstraint;
    auto array = std::make_shared<MLMultiArray>(constraint.shape, constraint.dataType);
    array->setValue(0, value);
    return array;
}

// Writes the vector of encoder frame t; `element(i)` addresses feature i.
template <class Element>
void writeFrameVector(Element element, std::int64_t hiddenSize, const std::optional<FrameCode>& code,
                      std::int64_t frame) {
    // Marker and token are written at both ends of the vector, so a reader with a wrong feature
    // stride finds ends that disagree. With hiddenSize 16 they sit at elements 0, 1, 14 and 15.
    // The elements in between, from 4 on, are left as the caller allocated them.
    const float marker = code ? 1.0f : 0.0f;
    const float token = code ? static_cast<float>(code->token) : -1.0f;
    element(0) = marker;
    element(1) = token;
    element(2) = code && code->secondToken ? static_cast<float>(*code->secondToken) : -1.0f;
    element(3) = static_cast<float>(frame);
    element(hiddenSize - 2) = marker;
    element(hiddenSize - 1) = token;
}

// Reads and checks the parameters once, when the kernel is made, and captures them by value, so
// that the returned function does not depend on the context. A width of at least 8 keeps the four
// leading elements apart from the two at the end.
Predict encoderKernel(const MLKindContext& context) {
    const auto& p = context.parameters();
    const std::int64_t perFrame = p.value("melFramesPerFrame", 4);
    const std::int64_t hiddenSize = p.value("hiddenSize", 16);
    if (perFrame < 1 || hiddenSize < 8) throw context.invalidParameters("melFramesPerFrame or hiddenSize too small");
    return [perFrame, hiddenSize](const MLKernelCall& call) -> MLKernelOutputs {
        counters().encoder++;
        const auto& description = call.description();
        const auto& channelLength = call.inputArray("cache_last_channel_len");
        {
            // The lock is held just for the append, so parallel encoder calls do not wait for each
            // other's mel decoding.
            const std::lock_guard lock(counters().lengthsLock);
            counters().cacheLengths.push_back(firstInteger(channelLength));
        }
        const auto& melArray = call.inputArray("audio_signal");
        const FloatReader mel(melArray, "audio_signal");
        const auto melFrames = melArray.shape().at(2);
        // A length beyond the array is cut to the array's own frames and a negative one becomes 0,
        // which makes every frame codeless.
        const auto validFrames = std::clamp<std::int64_t>(firstInteger(call.inputArray("audio_length")), 0, melFrames);
        // Rounds up, so a partial last frame still counts: 17 mel frames at 4 per frame give 5.
        const auto frames = (melFrames + perFrame - 1) / perFrame;

        MLKernelOutputs outputs;
        if (declares(description, "encoded_output")) {
            auto encoded = std::make_shared<MLMultiArray>(Shape{1, hiddenSize, frames}, MLMultiArrayDataType::float32);
            auto* data = static_cast<float*>(encoded->dataPointer());
            for (std::int64_t t = 0; t < frames; ++t) {
                // Reads the middle of the frame's mel span: at 4 per frame, t = 2 reads mel frame
                // 10. A middle past the valid frames yields no code, which also prevents a read
                // past the array: with 17 mel frames, t = 4 would ask for frame 18.
                const auto melFrame = t * perFrame + perFrame / 2;
                const auto code = melFrame < validFrames
                                      ? decodeMelFrame([&](int band) { return mel.at(0, band, melFrame); })
                                      : std::nullopt;
                // The array is packed as [1, D, T], so neighbouring features of one frame are T
                // elements apart: with T = 5, feature 1 of frame 2 is element 7.
                writeFrameVector([&](std::int64_t i) -> float& { return data[i * frames + t]; }, hiddenSize, code, t);
            }
            outputs["encoded_output"] = MLFeatureValue(encoded);
        }
        // Caches pass through unchanged, as copies, so that an output does not share storage with
        // the caller's input.
        for (const auto* name : {"pre_cache", "cache_last_channel", "cache_last_time"}) {
            const auto output = std::string("new_") + name;
            if (declares(description, output)) outputs[output] = MLFeatureValue(call.inputArray(name).copy());
        }
        if (declares(description, "new_cache_last_channel_len")) {
            auto next = channelLength.copy();
            // Adds 1 per call whatever the window's size, so the logged lengths run 0, 1, 2 when
            // the caller feeds the cache back correctly from zero.
            next->setValue(0, channelLength.value(0) + 1);
            outputs["new_cache_last_channel_len"] = MLFeatureValue(next);
        }
        return outputs;
    };
}

// The joint's decision for one encoder frame vector after the decoder was advanced with `lastToken`.
int decide(const FloatReader& encoder, std::int64_t hiddenSize, int lastToken) {
    // Compares the token and the marker with their duplicates at the far end before using either.
    // A mismatch throws rather than passing for a plausible token.
    if (encoder.at(0, 1, 0) != encoder.at(0, hiddenSize - 1, 0) ||
        encoder.at(0, 0, 0) != encoder.at(0, hiddenSize - 2, 0)) {
        throw std::runtime_error("encoder_step read past its strides");
    }
    // The marker is exactly 0 or 1, so one half separates a silent frame from a coded one.
    if (encoder.at(0, 0, 0) < 0.5f) return blankToken;
    const int token = static_cast<int>(encoder.at(0, 1, 0));
    // These two are returned whatever the last token was; the repeat rule below is for spoken
    // tokens.
    if (token == eouToken || token == blankToken) return token;
    // For a frame coded 5 then 9, lastToken blank gives 5 and lastToken 5 gives 9. A lastToken of
    // 9 gives 5 again, so the limit on symbols per frame has to come from the decoding loop. A
    // frame with just 5 gives blank once 5 was the last token.
    if (lastToken != token) return token;
    const int second = static_cast<int>(encoder.at(0, 2, 0));
    return second >= 0 && second != lastToken ? second : blankToken;
}

// The prediction network's state outputs: h counts steps in element 0, c holds the target there.
void writeStates(const MLKernelCall& call, double target, MLKernelOutputs& outputs) {
    // The outputs start as copies of the inputs, so the untouched elements carry over from step to
    // step. A caller that keeps the state of a rejected step shows up as a step count that is too
    // high.
    const auto& hidden = call.inputArray("h_in");
    auto hiddenOut = hidden.copy();
    hiddenOut->setValue(0, hidden.value(0) + 1);
    auto cellOut = call.inputArray("c_in").copy();
    cellOut->setValue(0, target);
    outputs["h_out"] = MLFeatureValue(hiddenOut);
    outputs["c_out"] = MLFeatureValue(cellOut);
}

Predict decoderKernel(const MLKindContext& context) {
    // The output shape comes from the declaration, so decoderFrames in the bundle spec sets how
    // many frames are produced. A model without this output is refused when the kernel is made.
    const auto* declared = context.description().outputDescription("decoder");
    if (!declared) throw context.invalidParameters("no output decoder");
    const auto shape = declared->multiArrayConstraint->shape;
    return [shape](const MLKernelCall& call) -> MLKernelOutputs {
        counters().decoder++;
        const auto target = static_cast<double>(firstInteger(call.inputArray("targets")));
        auto decoder = std::make_shared<MLMultiArray>(shape, MLMultiArrayDataType::float32);
        const auto frames = shape.at(2);
        for (std::int64_t f = 0; f < frames; ++f) {
            // Just the last frame carries the target. With three frames, frames 0 and 1 hold -7 at
            // element 0 and -8 at element 639, so the joint's comparison of the two ends fails if
            // it is given one of them.
            const bool last = f == frames - 1;
            decoder->setValue({0, 0, f}, last ? target : misread);
            decoder->setValue({0, decoderWidth - 1, f}, last ? target : misread - 1);
        }
        MLKernelOutputs outputs{{"decoder", MLFeatureValue(decoder)}};
        writeStates(call, target, outputs);
        return outputs;
    };
}

// Takes D from the model's declared input shape, so the joint and fused models need no parameter
// for it.
std::int64_t encoderStepWidth(const MLKindContext& context) {
    const auto* step = context.description().inputDescription("encoder_step");
    if (!step) throw context.invalidParameters("no input encoder_step");
    return step->multiArrayConstraint->shape.at(1);
}

// The one declared output that carries the token.
std::string tokenOutputName(const MLKindContext& context) {
    // Picks the first output that is not a state, so a bundle may give the token output another
    // name.
    for (const auto& output : context.description().outputDescriptions) {
        if (output.name != "h_out" && output.name != "c_out") return output.name;
    }
    throw context.invalidParameters("no token output");
}

Predict jointKernel(const MLKindContext& context) {
    const auto hiddenSize = encoderStepWidth(context);
    const auto tokenName = tokenOutputName(context);
    return [hiddenSize, tokenName](const MLKernelCall& call) -> MLKernelOutputs {
        counters().joint++;
        const FloatReader encoder(call.inputArray("encoder_step"), "encoder_step");
        const FloatReader decoder(call.inputArray("decoder_step"), "decoder_step");
        // The real last frame has the target at both ends; an earlier frame or a wrong stride does
        // not.
        if (decoder.at(0, 0, 0) != decoder.at(0, decoderWidth - 1, 0)) {
            throw std::runtime_error("decoder_step is not the prediction network's last frame");
        }
        // The decoder echoed its target, so element 0 is the token the prediction network was last
        // advanced with.
        const int token = decide(encoder, hiddenSize, static_cast<int>(decoder.at(0, 0, 0)));
        return {{tokenName, MLFeatureValue(scalarOutput(call.description(), tokenName, token))}};
    };
}

Predict fusedKernel(const MLKindContext& context) {
    const auto hiddenSize = encoderStepWidth(context);
    return [hiddenSize](const MLKernelCall& call) -> MLKernelOutputs {
        counters().fused++;
        const auto target = firstInteger(call.inputArray("targets"));
        const FloatReader encoder(call.inputArray("encoder_step"), "encoder_step");
        // There is no decoder output to check here, so the last token comes straight from
        // `targets`.
        const int token = decide(encoder, hiddenSize, static_cast<int>(target));
        MLKernelOutputs outputs{{"token_id", MLFeatureValue(scalarOutput(call.description(), "token_id", token))}};
        writeStates(call, static_cast<double>(target), outputs);
        return outputs;
    };
}

// Shared by the state inputs and outputs, which must agree because writeStates() builds each
// output as a copy of its input.
const std::vector<std::int64_t> stateShape{1, 1, decoderWidth};

} // namespace

std::shared_ptr<MLMultiArray> scriptedEncoderOutput(const std::vector<std::optional<FrameCode>>& frames, int hiddenSize,
                                                    bool timeMajor) {
    const auto h = static_cast<std::int64_t>(hiddenSize);
    const auto t = static_cast<std::int64_t>(frames.size());
    const Shape shape{1, h, t};
    // Strides count elements. With D = 16 and T = 3, feature 1 of frame 2 lies at 1 + 2 * 16 = 33
    // in the time-major layout and at 1 * 3 + 2 = 5 in the packed one.
    const Shape strides = timeMajor ? Shape{t * h, 1, h} : MLMultiArray::packedStrides(shape);
    // The trailing parentheses zero the storage, which writeFrameVector() fills just in part. The
    // array takes it over and frees it through the deleter, which must be delete[] to match.
    auto* storage = new float[static_cast<std::size_t>(h * t)]();
    auto array = std::make_shared<MLMultiArray>(storage, shape, MLMultiArrayDataType::float32, strides,
                                                [](void* bytes) { delete[] static_cast<float*>(bytes); });
    for (std::int64_t frame = 0; frame < t; ++frame) {
        writeFrameVector([&](std::int64_t i) -> float& { return storage[i * strides[1] + frame * strides[2]]; }, h,
                         frames[static_cast<std::size_t>(frame)], frame);
    }
    return array;
}

// Each bundle written calls this, so the once flag keeps the kinds from being registered again.
void registerEouFakeKinds() {
    static std::once_flag once;
    std::call_once(once, [] {
        fakes::registerKinds({{"eou.fake.encoder", encoderKernel},
                              {"eou.fake.decoder", decoderKernel},
                              {"eou.fake.joint", jointKernel},
                              {"eou.fake.fused", fusedKernel}});
    });
}

// Clears the counters one after another, not as one step, so call it between runs rather than
// while a model is predicting.
void FakeCallLog::reset() {
    auto& c = counters();
    c.encoder = 0;
    c.decoder = 0;
    c.joint = 0;
    c.fused = 0;
    const std::lock_guard lock(c.lengthsLock);
    c.cacheLengths.clear();
}
int FakeCallLog::encoderRuns() { return counters().encoder; }
int FakeCallLog::decoderRuns() { return counters().decoder; }
int FakeCallLog::jointRuns() { return counters().joint; }
int FakeCallLog::fusedRuns() { return counters().fused; }
// Returns a copy made under the lock, so the caller can go through it while further encoder calls
// append.
std::vector<std::int64_t> FakeCallLog::encoderCacheLengths() {
    const std::lock_guard lock(counters().lengthsLock);
    return counters().cacheLengths;
}

FakeModel encoderModel(const EouBundleSpec& spec) {
    const auto size = spec.chunkSize;
    const std::vector<std::int64_t> preCache{1, melBands, norvox::preCacheSize(size)};
    const std::vector<std::int64_t> channel{17, 1, 70, 512};
    const std::vector<std::int64_t> time{17, 1, 512, 8};
    // Becomes the kernel's melFramesPerFrame: a frame of 1280 samples would give 8. The division
    // drops any remainder.
    const auto perFrame = frameSamples(size) / 160;
    auto model = FakeModel("eou.fake.encoder")
                     .input("audio_signal", "float32", {1, melBands, norvox::melFrames(size)})
                     .input("audio_length", "int32", {1})
                     .input("pre_cache", "float32", preCache)
                     .input("cache_last_channel", "float32", channel)
                     .input("cache_last_time", "float32", time)
                     .input("cache_last_channel_len", "int32", {1})
                     .parameters(Json{{"melFramesPerFrame", perFrame}, {"hiddenSize", spec.hiddenSize}}.dump());
    // The open last dimension lets the kernel derive the frame count from the mel length it
    // receives.
    if (spec.encodedOutput) model.output("encoded_output", "float32", {1, spec.hiddenSize, -1});
    // The new caches reuse the input shapes because the kernel returns copies of those inputs.
    if (spec.cacheOutputs) {
        model.output("new_pre_cache", "float32", preCache)
            .output("new_cache_last_channel", "float32", channel)
            .output("new_cache_last_time", "float32", time)
            .output("new_cache_last_channel_len", "int32", {1});
    }
    return model;
}

// The kernel does not read target_length; it is declared as part of the model's interface.
FakeModel decoderModel(const EouBundleSpec& spec) {
    return FakeModel("eou.fake.decoder")
        .input("targets", "int32", {1, 1})
        .input("target_length", "int32", {1})
        .input("h_in", "float32", stateShape)
        .input("c_in", "float32", stateShape)
        .output("decoder", "float32", {1, decoderWidth, spec.decoderFrames})
        .output("h_out", "float32", stateShape)
        .output("c_out", "float32", stateShape);
}

// The kernel finds the token output by elimination, so tokenOutput must not be "h_out" or "c_out".
FakeModel jointModel(const EouBundleSpec& spec) {
    return FakeModel("eou.fake.joint")
        .input("encoder_step", "float32", {1, spec.hiddenSize, 1})
        .input("decoder_step", "float32", {1, decoderWidth, 1})
        .output(spec.tokenOutput, "int32", {1});
}

// The token output's name is fixed here, as the fused kernel writes "token_id" and ignores
// spec.tokenOutput.
FakeModel fusedModel(const EouBundleSpec& spec) {
    return FakeModel("eou.fake.fused")
        .input("targets", "int32", {1, 1})
        .input("h_in", "float32", stateShape)
        .input("c_in", "float32", stateShape)
        .input("encoder_step", "float32", {1, spec.hiddenSize, 1})
        .output("token_id", "int32", {1})
        .output("h_out", "float32", stateShape)
        .output("c_out", "float32", stateShape);
}

// Registers the kinds first, so that the folder it returns refers to kinds that already exist.
std::filesystem::path writeEouBundle(const std::filesystem::path& folder, const EouBundleSpec& spec) {
    registerEouFakeKinds();
    encoderModel(spec).writeCompiled(folder, "streaming_encoder");
    decoderModel(spec).writeCompiled(folder, "decoder");
    jointModel(spec).writeCompiled(folder, "joint_decision");
    if (spec.fused) fusedModel(spec).writeCompiled(folder, "decoder_joint_decision_fused");
    auto vocabulary = Json::object();
    for (int id = 0; id < spec.vocabularySize; ++id)
        vocabulary[std::to_string(id)] = "\u2581w" + std::to_string(id);
    // Runs after the generated pieces, so an entry here replaces the one with the same id, and an
    // id beyond vocabularySize is added.
    for (const auto& [id, piece] : spec.pieces)
        vocabulary[std::to_string(id)] = piece;
    fakes::writeText(folder / "vocab.json", vocabulary.dump());
    return folder;
}

} // namespace testsupport::eou
