/*
 * Plays the models of a transducer speech recogniser with scripted kernels and writes them as
 * model bundles with a vocabulary. The script travels inside the audio: the mean of each hop
 * carries a value, groups of hops decode to a frame code, and the encoder stores that code in the
 * frame's hidden vector. The joint reads its answer from this vector and from the last token,
 * which the decoder echoes in its output. Calls are tallied in one process-wide set of counters,
 * so a test that reads them should reset them first. The fake kinds must be registered before such
 * a bundle is loaded, which writeTdtBundle does itself.
 */
#include "tests/support/TdtFakes.hpp"

#include "Norvox/ASR/TDT/AsrModels.hpp"
#include "platform/core/Json.hpp"
#include "tests/support/FakeKindSupport.hpp"
#include "tests/support/TdtScriptedAudio.hpp"

#include <chrono>
#include <cmath>
#include <random>
#include <stdexcept>
#include <thread>

namespace testsupport::tdt {
namespace {

using fakes::firstInteger;
using fakes::FloatReader;
using platform::Json;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLKernelCall;
using platform::coreml::MLKernelOutputs;
using platform::coreml::MLKindContext;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Shape = MLMultiArray::Shape;

// Shared by the decoder's states, its output and the joint's decoder_step; the last index, 639,
// holds a check value.
constexpr int decoderWidth = 640;

// The tallies are atomic, so kernels on several threads can count without the lock; only the two
// vectors need framesLock.
struct Counters {
    std::atomic<int> preprocessor{0};
    std::atomic<int> encoder{0};
    std::atomic<int> decoder{0};
    std::atomic<int> joint{0};
    std::atomic<bool> recording{false};
    std::mutex framesLock;
    std::vector<std::int64_t> frames;                 // guarded by framesLock
    std::vector<FakeCallLog::PreprocessorCall> calls; // guarded by framesLock
};

// A function-local static is built on first use, even with several threads arriving at once, and
// lives until the process ends.
Counters& counters() {
    static Counters shared;
    return shared;
}

// Makes an array of the shape and type the model declares for `name` and sets its first element.
// The output must be declared as a multi-array, because the description is used without a check.
std::shared_ptr<MLMultiArray> scalarArray(const platform::coreml::MLModelDescription& description,
                                          const std::string& name, double value) {
    const auto* declared = description.outputDescription(name);
    const auto& constraint = *declared->multiArrayConstraint;
    auto array = std::make_shared<MLMultiArray>(constraint.shape, constraint.dataType);
    array->setValue(0, value);
    return array;
}

bool declares(const platform::coreml::MLModelDescription& description, const std::string& name) {
    return description.outputDescription(name) != nullptr;
}

// Settings of an encoder kernel, read once from the model's parameters when the kernel is made and
// then copied into it.
struct EncoderBehaviour {
    int hiddenSize = 1024;
    bool timeMajor = false;
    // Decodes every frame from zeros unless mel_length covers the whole mel array.
    bool emptyUnlessFullMel = false;
    // Decodes every frame from zeros once mel_length is greater than this; unset means no limit.
    std::optional<std::int64_t> emptyWhenMelLengthAbove;
    int latencyMicroseconds = 0;
    int jitterMicroseconds = 0;
    int failFirstCalls = 0; // predictions of one loaded model that fail before the first succeeds

    static EncoderBehaviour from(const MLKindContext& context) {
        const auto& p = context.parameters();
        EncoderBehaviour behaviour;
        behaviour.hiddenSize = p.value("hiddenSize", 1024);
        behaviour.timeMajor = p.value("timeMajor", false);
        behaviour.emptyUnlessFullMel = p.value("emptyUnlessFullMel", false);
        if (p.contains("emptyWhenMelLengthAbove")) {
            behaviour.emptyWhenMelLengthAbove = p["emptyWhenMelLengthAbove"].get<std::int64_t>();
        }
        behaviour.latencyMicroseconds = p.value("latencyMicroseconds", 0);
        behaviour.jitterMicroseconds = p.value("jitterMicroseconds", 0);
        behaviour.failFirstCalls = p.value("failFirstCalls", 0);
        // The last two hidden slots repeat slots 0 and 1; from 8 up they stay clear of the
        // scripted slots 0 to 5.
        if (behaviour.hiddenSize < 8) throw context.invalidParameters("hiddenSize below 8");
        return behaviour;
    }

    // Sleeps for the latency plus a random extra: latency 2000 and jitter 500 give 2000 to 2500
    // microseconds. With both at zero it returns without sleeping.
    void wait() const {
        if (latencyMicroseconds <= 0 && jitterMicroseconds <= 0) return;
        int jitter = 0;
        if (jitterMicroseconds > 0) {
            // One generator a thread, so concurrent predictions need no lock around it.
            thread_local std::mt19937 random(std::random_device{}());
            jitter = std::uniform_int_distribution<int>(0, jitterMicroseconds)(random);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(latencyMicroseconds + jitter));
    }
};

// Writes the frame vector of one encoder frame; `element(h)` addresses hidden index h.
template <class Element>
void writeFrameVector(Element element, int hiddenSize, const std::optional<FrameCode>& code, std::int64_t frame) {
    // Slots 0 to 5 hold kind, token, duration bin, probability, second token and alternative. The
    // joint reads them back by these numbers, so the two places must change together.
    const float kind = code ? 1.0f : 0.0f;
    // Token ids start at 0, so -1 marks an absent token here and in slots 4 and 5.
    const float token = code ? static_cast<float>(code->token) : -1.0f;
    element(0) = kind;
    element(1) = token;
    element(2) = code ? static_cast<float>(code->durationBin) : 1.0f;
    element(3) = code ? code->probability : 1.0f;
    element(4) = code && code->secondToken ? static_cast<float>(*code->secondToken) : -1.0f;
    element(5) = code && code->alternative ? static_cast<float>(*code->alternative) : -1.0f;
    // Lets the joint report which encoder frame it was given.
    element(6) = static_cast<float>(frame);
    // Copies at the far end of the vector: the joint compares them with slots 0 and 1 to find out
    // whether the caller stepped through the array with the right strides.
    element(hiddenSize - 2) = kind;
    element(hiddenSize - 1) = token;
}

// Writes the frame vectors of `codes(t)` for every frame into a new encoder array.
template <class Code>
std::shared_ptr<MLMultiArray> encoderArray(std::int64_t frames, std::int64_t h, bool timeMajor, Code codes) {
    auto encoder = std::make_shared<MLMultiArray>(timeMajor ? Shape{1, frames, h} : Shape{1, h, frames},
                                                  MLMultiArrayDataType::float32);
    auto* data = static_cast<float*>(encoder->dataPointer());
    for (std::int64_t t = 0; t < frames; ++t) {
        const auto code = codes(t);
        if (timeMajor) {
            // Time-major keeps a frame's values side by side, the other layout spreads them
            // `frames` apart. With h = 1024 and 100 frames, slot 1 of frame 2 is element 2049 here
            // and element 102 in the other branch.
            writeFrameVector([&](std::int64_t i) -> float& { return data[t * h + i]; }, static_cast<int>(h), code, t);
        } else {
            writeFrameVector([&](std::int64_t i) -> float& { return data[i * frames + t]; }, static_cast<int>(h), code,
                             t);
        }
    }
    return encoder;
}

// Encoder frames from hop values: hop(i) is the mean of hop i, for i < validHops, else 0.
template <class Hop>
MLKernelOutputs encoderOutputs(const EncoderBehaviour& behaviour, std::int64_t hopCount, std::int64_t validHops,
                               bool silent, Hop hop) {
    // Rounds up, so a last group with fewer hops still makes a frame.
    const std::int64_t frames = (hopCount + hopsPerFrame - 1) / hopsPerFrame;
    auto encoder = encoderArray(frames, behaviour.hiddenSize, behaviour.timeMajor, [&](std::int64_t t) {
        float hops[hopsPerFrame];
        for (int j = 0; j < hopsPerFrame; ++j) {
            const auto index = t * hopsPerFrame + j;
            // Hops past the valid ones count as 0 whatever the input holds there, so padding can't
            // carry a code.
            hops[j] = !silent && index < validHops ? hop(index) : 0.0f;
        }
        return decodeHops(hops);
    });
    auto length = std::make_shared<MLMultiArray>(Shape{1}, MLMultiArrayDataType::int32);
    // Counts the frames touched by valid hops, at most all of them. `silent` doesn't change it:
    // the frames lose their content but are still reported.
    length->setValue(0, static_cast<double>(std::min(frames, (validHops + hopsPerFrame - 1) / hopsPerFrame)));
    return {{"encoder", MLFeatureValue(encoder)}, {"encoder_length", MLFeatureValue(length)}};
}

// Means of the hops of the first `length` samples of audio_signal.
struct AudioHops {
    // The order of the members matters: they are initialised as declared, and `length` is clamped
    // with sampleCount.
    std::int64_t sampleCount;
    std::int64_t length;
    std::int64_t hopCount;

    // An audio_length below 0 or beyond the array is pulled into range, so mean() never reads
    // outside audio_signal.
    AudioHops(const MLKernelCall& call)
        : sampleCount(call.inputArray("audio_signal").shape().at(1)),
          length(std::clamp<std::int64_t>(firstInteger(call.inputArray("audio_length")), 0, sampleCount)),
          hopCount(sampleCount / samplesPerHop + 1) {}

    // audio_length / 160 + 1, the mel frames holding audio.
    std::int64_t validHops() const { return length / samplesPerHop + 1; }

    // Divides by the samples really present, so a short last hop keeps its level. With 160 samples
    // a hop and a length of 400, hop 2 averages samples 320 to 399 over 80; hop 3 starts past the
    // end and gives 0.
    float mean(const FloatReader& audio, std::int64_t hop) const {
        const auto start = hop * samplesPerHop;
        const auto end = std::min(start + samplesPerHop, length);
        if (end <= start) return 0.0f;
        double sum = 0;
        for (auto i = start; i < end; ++i)
            sum += audio.at(0, i);
        return static_cast<float>(sum / static_cast<double>(end - start));
    }
};

// Checks the description and reads the parameters once, then returns a kernel that holds them by
// value, because the locals here are gone when it runs.
platform::coreml::MLFunctionKind::Predict preprocessorKernel(const MLKindContext& context) {
    // When set, the mel values are written only if audio_length equals the length of the audio
    // array.
    const bool emptyUnlessFull = context.parameters().value("emptyUnlessFullAudio", false);
    const auto* melDeclaration = context.description().outputDescription("mel");
    if (!melDeclaration) throw context.invalidParameters("no output mel");
    const auto channels = melDeclaration->multiArrayConstraint->shape.at(1);
    return [emptyUnlessFull, channels](const MLKernelCall& call) -> MLKernelOutputs {
        counters().preprocessor++;
        const AudioHops hops(call);
        const FloatReader audio(call.inputArray("audio_signal"), "audio_signal");
        {
            // Logs the length and the code of the first frame, which tells a test which piece of
            // audio a call received. The means are taken before the lock to keep it short.
            float first[hopsPerFrame];
            for (int hop = 0; hop < hopsPerFrame; ++hop)
                first[hop] = hops.mean(audio, hop);
            const std::lock_guard lock(counters().framesLock);
            counters().calls.push_back({hops.length, decodeHops(first)});
        }
        auto mel = std::make_shared<MLMultiArray>(Shape{1, channels, hops.hopCount}, MLMultiArrayDataType::float32);
        auto* data = static_cast<float*>(mel->dataPointer());
        if (!emptyUnlessFull || hops.length == hops.sampleCount) {
            // Fills channel 0 only: in a [1, channels, hops] array its values are the first
            // hopCount elements, and the encoder kernel reads no other channel.
            for (std::int64_t m = 0; m < hops.hopCount; ++m)
                data[m] = hops.mean(audio, m);
        }
        auto length = std::make_shared<MLMultiArray>(Shape{1}, MLMultiArrayDataType::int32);
        // Reports the valid hops even when the mel values were held back.
        length->setValue(0, static_cast<double>(hops.validHops()));
        return {{"mel", MLFeatureValue(mel)}, {"mel_length", MLFeatureValue(length)}};
    };
}

platform::coreml::MLFunctionKind::Predict encoderKernel(const MLKindContext& context) {
    const auto behaviour = EncoderBehaviour::from(context);
    // Belongs to this kernel, unlike the shared tallies, so each kernel made has its own count of
    // failures. It sits behind a shared_ptr because an atomic can't be copied and copies of the
    // kernel must share it.
    auto calls = std::make_shared<std::atomic<int>>(0);
    return [behaviour, calls](const MLKernelCall& call) -> MLKernelOutputs {
        counters().encoder++;
        // With failFirstCalls at 2, calls one and two throw and the third succeeds. The shared
        // tally above counts failed calls too.
        if ((*calls)++ < behaviour.failFirstCalls) throw std::runtime_error("scripted encoder failure");
        behaviour.wait();
        const auto& melArray = call.inputArray("mel");
        const FloatReader mel(melArray, "mel");
        const auto hopCount = melArray.shape().at(2);
        const auto melLength = std::clamp<std::int64_t>(firstInteger(call.inputArray("mel_length")), 0, hopCount);
        // Either condition is enough. With a limit of 500, a mel_length of 500 still decodes and
        // 501 does not.
        const bool silent = (behaviour.emptyUnlessFullMel && melLength < hopCount) ||
                            (behaviour.emptyWhenMelLengthAbove && melLength > *behaviour.emptyWhenMelLengthAbove);
        return encoderOutputs(behaviour, hopCount, melLength, silent,
                              [&](std::int64_t hop) { return mel.at(0, 0, hop); });
    };
}

// Goes from audio straight to encoder frames, using the hop means as the mel values. From the
// behaviour only the hidden size, the layout and the waiting take effect here, and a run counts as
// a preprocessor run without an entry in the call list.
platform::coreml::MLFunctionKind::Predict fusedPreprocessorKernel(const MLKindContext& context) {
    const auto behaviour = EncoderBehaviour::from(context);
    return [behaviour](const MLKernelCall& call) -> MLKernelOutputs {
        counters().preprocessor++;
        behaviour.wait();
        const AudioHops hops(call);
        const FloatReader audio(call.inputArray("audio_signal"), "audio_signal");
        return encoderOutputs(behaviour, hops.hopCount, hops.validHops(), false,
                              [&](std::int64_t hop) { return hops.mean(audio, hop); });
    };
}

platform::coreml::MLFunctionKind::Predict decoderKernel(const MLKindContext& context) {
    const auto& description = context.description();
    const auto* declared = description.outputDescription("decoder");
    // Copied out of the description so that the kernel holds no pointer into it.
    const std::optional<platform::coreml::MLMultiArrayConstraint> decoderShape =
        declared ? declared->multiArrayConstraint : std::nullopt;
    return [decoderShape](const MLKernelCall& call) -> MLKernelOutputs {
        counters().decoder++;
        const auto target = static_cast<double>(firstInteger(call.inputArray("targets")));
        const auto& hidden = call.inputArray("h_in");
        const auto& cell = call.inputArray("c_in");
        auto hiddenOut = hidden.copy();
        // The first hidden value goes up by one a call, so it shows how many decoder steps a state
        // has been through; starting from zeros, three steps give 3.
        hiddenOut->setValue(0, hidden.value(0) + 1);
        auto cellOut = cell.copy();
        // The first cell value is the last token fed in, which ties a carried state to its token.
        cellOut->setValue(0, target);
        MLKernelOutputs outputs{{"h_out", MLFeatureValue(hiddenOut)}, {"c_out", MLFeatureValue(cellOut)}};
        if (decoderShape) {
            auto decoder = std::make_shared<MLMultiArray>(decoderShape->shape, decoderShape->dataType);
            // The writes below reach index 639, so a smaller output is left without them.
            if (decoder->count() >= decoderWidth) {
                decoder->setValue(0, target);
                decoder->setValue(1, hidden.value(0) + 1);
                // The same token at both ends, for the stride check in the joint.
                decoder->setValue(decoderWidth - 1, target);
            }
            outputs["decoder"] = MLFeatureValue(decoder);
        }
        return outputs;
    };
}

struct JointDecision {
    int token;
    float probability;
    int bin;
};

// Answers from the frame's code and the last token alone. For a frame with token 5, bin 2 and
// second token 7, a last token of 3 gives 5 with bin 2, and a last token of 5 gives 7 with bin 0.
// Without a second token, a last token of 5 gives blank with bin 1.
JointDecision decide(const FloatReader& encoder, int lastToken, int blankId) {
    // Kind is stored as 0 or 1, so 0.5 separates frames without a code from scripted ones.
    if (encoder.at(0, 0, 0) < 0.5f) return {blankId, 1.0f, 1};
    const int token = static_cast<int>(encoder.at(0, 1, 0));
    const int bin = static_cast<int>(encoder.at(0, 2, 0));
    const float probability = encoder.at(0, 3, 0);
    // A scripted blank keeps its own probability and bin, and must be handled before the
    // comparison with the last token.
    if (token == blankId) return {blankId, probability, bin};
    if (lastToken != token) return {token, probability, bin};
    const int second = static_cast<int>(encoder.at(0, 4, 0));
    // Negative means no second token; one equal to the last token would only repeat it, so that
    // falls through to blank.
    if (second >= 0 && second != lastToken) return {second, probability, 0};
    return {blankId, probability, 1};
}

// Takes the hidden size from the declared encoder_step, so the far-end check looks at the slots
// the encoder filled for the same size.
platform::coreml::MLFunctionKind::Predict jointKernel(const MLKindContext& context) {
    const int blankId = context.parameters().value("blankId", 8192);
    const auto& description = context.description();
    const auto* encoderStep = description.inputDescription("encoder_step");
    if (!encoderStep) throw context.invalidParameters("no input encoder_step");
    const int hiddenSize = static_cast<int>(encoderStep->multiArrayConstraint->shape.at(1));
    const bool topK = declares(description, "top_k_ids") || declares(description, "top_k_logits");
    return [blankId, hiddenSize, topK](const MLKernelCall& call) -> MLKernelOutputs {
        counters().joint++;
        const auto& description = call.description();
        const FloatReader encoder(call.inputArray("encoder_step"), "encoder_step");
        const FloatReader decoder(call.inputArray("decoder_step"), "decoder_step");
        // The slots at both ends were written equal, so a difference means the caller copied the
        // step with wrong strides or from the wrong offset. Failing here is clearer than a wrong
        // transcript later.
        if (encoder.at(0, 1, 0) != encoder.at(0, hiddenSize - 1, 0) ||
            encoder.at(0, 0, 0) != encoder.at(0, hiddenSize - 2, 0) ||
            decoder.at(0, 0, 0) != decoder.at(0, decoderWidth - 1, 0)) {
            throw std::runtime_error("encoder_step or decoder_step read past its strides");
        }
        // Checked before locking, so runs that don't record frames never contend for the lock.
        if (counters().recording) {
            const std::lock_guard lock(counters().framesLock);
            counters().frames.push_back(static_cast<std::int64_t>(encoder.at(0, 6, 0)));
        }
        const auto decision = decide(encoder, static_cast<int>(decoder.at(0, 0, 0)), blankId);
        MLKernelOutputs outputs{
            {"token_id", MLFeatureValue(scalarArray(description, "token_id", decision.token))},
            {"token_prob", MLFeatureValue(scalarArray(description, "token_prob", decision.probability))},
            {"duration", MLFeatureValue(scalarArray(description, "duration", decision.bin))}};
        if (topK) {
            const int alternative = static_cast<int>(encoder.at(0, 5, 0));
            for (const auto* name : {"top_k_ids", "top_k_logits"}) {
                const auto* declared = description.outputDescription(name);
                // The two outputs are independent: a model may declare one without the other.
                if (!declared) continue;
                auto array = std::make_shared<MLMultiArray>(declared->multiArrayConstraint->shape,
                                                            declared->multiArrayConstraint->dataType);
                const bool ids = std::string(name) == "top_k_ids";
                for (std::int64_t i = 0; i < array->count(); ++i) {
                    // Decided token first, then the alternative if there is one, then blanks.
                    // Token 5 with alternative 9 and four places gives 5, 9, blank, blank, with
                    // logits 2, 1, 0, 0.
                    const double id = i == 0 ? decision.token : (i == 1 && alternative >= 0 ? alternative : blankId);
                    array->setValue(i, ids ? id : std::max(0.0, 2.0 - static_cast<double>(i)));
                }
                outputs[name] = MLFeatureValue(array);
            }
        }
        return outputs;
    };
}

// Keys in `extra` replace those in `base`, which lets a spec override the computed defaults. Both
// strings must be JSON objects, so "{}" is the way to pass nothing.
Json mergedParameters(const std::string& base, const std::string& extra) {
    auto parameters = Json::parse(base);
    parameters.update(Json::parse(extra));
    return parameters;
}

} // namespace

// Builds encoder output directly, without audio. Frames beyond the end of the script carry no
// code, and script entries beyond frameCount are dropped.
std::shared_ptr<MLMultiArray> scriptedEncoderOutput(const std::vector<std::optional<FrameCode>>& frames,
                                                    std::int64_t frameCount, int hiddenSize, bool timeMajor) {
    return encoderArray(frameCount, hiddenSize, timeMajor, [&](std::int64_t t) {
        return t < static_cast<std::int64_t>(frames.size()) ? frames[static_cast<std::size_t>(t)] : std::nullopt;
    });
}

void registerTdtFakeKinds() {
    // Can be called any number of times and from several threads; the kinds are registered once.
    static std::once_flag once;
    std::call_once(once, [] {
        fakes::registerKinds({{"tdt.fake.preprocessor", preprocessorKernel},
                              {"tdt.fake.encoder", encoderKernel},
                              {"tdt.fake.fusedPreprocessor", fusedPreprocessorKernel},
                              {"tdt.fake.decoder", decoderKernel},
                              {"tdt.fake.joint", jointKernel}});
    });
}

// Leaves the recording flag as it is. The tallies are cleared one after another, so call it while
// no prediction is running.
void FakeCallLog::reset() {
    auto& c = counters();
    c.preprocessor = 0;
    c.encoder = 0;
    c.decoder = 0;
    c.joint = 0;
    const std::lock_guard lock(c.framesLock);
    c.frames.clear();
    c.calls.clear();
}
int FakeCallLog::preprocessorRuns() { return counters().preprocessor; }
int FakeCallLog::encoderRuns() { return counters().encoder; }
int FakeCallLog::decoderRuns() { return counters().decoder; }
int FakeCallLog::jointRuns() { return counters().joint; }
// Returns a copy made under the lock, so the caller can read it while kernels go on recording.
std::vector<std::int64_t> FakeCallLog::jointFrames() {
    const std::lock_guard lock(counters().framesLock);
    return counters().frames;
}
std::vector<FakeCallLog::PreprocessorCall> FakeCallLog::preprocessorCalls() {
    const std::lock_guard lock(counters().framesLock);
    return counters().calls;
}
// Recording is off at the start, and jointFrames() stays empty until it is turned on.
void FakeCallLog::setRecordingFrames(bool recording) { counters().recording = recording; }

// Takes file names and sizes from the library's own functions, so a bundle has the names and
// shapes the library expects of that version.
TdtBundleSpec specFor(norvox::AsrModelVersion version, norvox::ParakeetEncoderPrecision precision) {
    const auto names = norvox::AsrModels::getModelFileNames(version, precision);
    TdtBundleSpec spec;
    spec.fusedFrontEnd = norvox::hasFusedEncoder(version);
    spec.encoderFileName = names.encoder;
    spec.decoderFileName = names.decoder;
    spec.jointFileName = names.joint;
    spec.vocabularyFileName = names.vocabulary;
    spec.blankId = norvox::blankId(version);
    spec.encoderHiddenSize = norvox::encoderHiddenSize(version);
    spec.decoderLayers = norvox::decoderLayers(version);
    return spec;
}

norvox::TokenVocabulary vocabularyFor(const TdtBundleSpec& spec) {
    norvox::TokenVocabulary vocabulary;
    // Gives every id below the blank a piece of its own, such as "▁w12" for id 12; ▁ is the
    // SentencePiece mark for the start of a word. The spec's own pieces are applied afterwards so
    // that they win.
    for (int id = 0; id < spec.blankId; ++id)
        vocabulary[id] = "\u2581w" + std::to_string(id);
    for (const auto& [id, piece] : spec.pieces)
        vocabulary[id] = piece;
    return vocabulary;
}

FakeModel preprocessorModel(const TdtBundleSpec& spec) {
    // A fused front end outputs encoder frames itself, so it takes the encoder's parameters
    // instead of the preprocessor's.
    if (spec.fusedFrontEnd) {
        const auto h = spec.encoderHiddenSize;
        return FakeModel("tdt.fake.fusedPreprocessor")
            .input("audio_signal", "float32", {1, -1})
            .input("audio_length", "int32", {1})
            .output("encoder", "float32",
                    spec.encoderTimeMajor ? std::vector<std::int64_t>{1, -1, h} : std::vector<std::int64_t>{1, h, -1})
            .output("encoder_length", "int32", {1})
            .parameters(mergedParameters(Json{{"hiddenSize", h}, {"timeMajor", spec.encoderTimeMajor}}.dump(),
                                         spec.encoderParameters)
                            .dump());
    }
    return FakeModel("tdt.fake.preprocessor")
        .input("audio_signal", "float32", {1, -1})
        .input("audio_length", "int32", {1})
        .output("mel", "float32", {1, spec.melChannels, -1})
        .output("mel_length", "int32", {1})
        .parameters(mergedParameters("{}", spec.preprocessorParameters).dump());
}

// The mel input uses the same melChannels as the preprocessor's output, so the two models fit
// together.
FakeModel encoderModel(const TdtBundleSpec& spec) {
    const auto h = spec.encoderHiddenSize;
    return FakeModel("tdt.fake.encoder")
        .input("mel", "float32", {1, spec.melChannels, -1})
        .input("mel_length", "int32", {1})
        .output("encoder", "float32",
                spec.encoderTimeMajor ? std::vector<std::int64_t>{1, -1, h} : std::vector<std::int64_t>{1, h, -1})
        .output("encoder_length", "int32", {1})
        .parameters(mergedParameters(Json{{"hiddenSize", h}, {"timeMajor", spec.encoderTimeMajor}}.dump(),
                                     spec.encoderParameters)
                        .dump());
}

FakeModel decoderModel(const TdtBundleSpec& spec) {
    // One state row a decoder layer, at batch size 1; inputs and outputs share the shape because
    // the kernel returns changed copies of its inputs.
    const std::vector<std::int64_t> state{spec.decoderLayers, 1, decoderWidth};
    return FakeModel("tdt.fake.decoder")
        .input("targets", "int32", {1, 1})
        .input("target_length", "int32", {1})
        .input("h_in", "float32", state)
        .input("c_in", "float32", state)
        .output("decoder", spec.decoderOutputDataType,
                spec.decoderHiddenLast ? std::vector<std::int64_t>{1, 1, decoderWidth}
                                       : std::vector<std::int64_t>{1, decoderWidth, 1})
        .output("h_out", "float32", state)
        .output("c_out", "float32", state);
}

FakeModel jointModel(const TdtBundleSpec& spec) {
    auto model = FakeModel("tdt.fake.joint")
                     .input("encoder_step", "float32", {1, spec.encoderHiddenSize, 1})
                     .input("decoder_step", "float32", {1, decoderWidth, 1})
                     .output("token_id", "int32", {1, 1, 1})
                     .output("token_prob", "float32", {1, 1, 1})
                     .output("duration", "int32", {1, 1, 1})
                     .parameters(Json{{"blankId", spec.blankId}}.dump());
    // The joint kernel fills these outputs only when they are declared. The logit count can differ
    // from the id count, for bundles where the two lengths disagree.
    if (spec.topK > 0) {
        model.output("top_k_ids", "int32", {spec.topK});
        model.output("top_k_logits", "float32", {spec.topKLogitCount.value_or(spec.topK)});
    }
    return model;
}

void writeVocabulary(const std::filesystem::path& file, const TdtBundleSpec& spec) {
    const auto vocabulary = vocabularyFor(spec);
    Json json;
    if (spec.vocabularyAsObject) {
        json = Json::object();
        for (const auto& [id, piece] : vocabulary)
            json[std::to_string(id)] = piece;
    } else {
        // In the array form the position is the id, so gaps are filled with empty strings: ids 0
        // and 2 alone give three entries. The object form has the ids as keys and needs no
        // filling.
        int highest = -1;
        for (const auto& [id, piece] : vocabulary)
            highest = std::max(highest, id);
        json = Json::array();
        for (int id = 0; id <= highest; ++id) {
            const auto it = vocabulary.find(id);
            json.push_back(it == vocabulary.end() ? std::string() : it->second);
        }
    }
    fakes::writeText(file, json.dump());
}

// Writes a complete bundle into `folder` and returns that folder, so the call can be passed on
// directly.
std::filesystem::path writeTdtBundle(const std::filesystem::path& folder, const TdtBundleSpec& spec) {
    registerTdtFakeKinds();
    // The spec's names carry an extension, while writeCompiled is given the bare model name.
    const auto stem = [](const std::string& fileName) { return std::filesystem::path(fileName).stem().string(); };
    preprocessorModel(spec).writeCompiled(folder, "Preprocessor");
    // With a fused front end the encoder is already part of "Preprocessor", so no separate model
    // is written.
    if (!spec.fusedFrontEnd) encoderModel(spec).writeCompiled(folder, stem(spec.encoderFileName));
    decoderModel(spec).writeCompiled(folder, stem(spec.decoderFileName));
    jointModel(spec).writeCompiled(folder, stem(spec.jointFileName));
    writeVocabulary(folder / spec.vocabularyFileName, spec);
    return folder;
}

} // namespace testsupport::tdt
