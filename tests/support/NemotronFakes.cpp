/*
 * Replaces the streaming models with kernels that carry a scripted clip from mel input to logits.
 * The encoder kernel turns mel columns back into frame codes and stores them as feature vectors,
 * the decoder kernel passes on the token it was fed, and the joint kernel combines the two into a
 * decision; the fused kernel does the last two steps in one call. The kernels hold no token
 * history, so the caller must feed back tokens and states. All kinds registered by one
 * NemotronFakeKinds share its log, and writeNemotronBundle writes model folders that refer to
 * those kinds by name.
 */
#include "tests/support/NemotronFakes.hpp"

#include "platform/core/Json.hpp"
#include "platform/coreml/MLFunctionKind.hpp"
#include "tests/support/FakeKindSupport.hpp"
#include "tests/support/FakeModels.hpp"

#include <stdexcept>

namespace testsupport::nemotron {
namespace {

using fakes::firstInteger;
using fakes::FloatReader;
using platform::Json;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLFunctionKind;
using platform::coreml::MLKernelCall;
using platform::coreml::MLKernelOutputs;
using platform::coreml::MLKindContext;
using platform::coreml::MLModelDescription;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Predict = MLFunctionKind::Predict;
using Shape = MLMultiArray::Shape;

constexpr std::int64_t melFramesPerFrame = 8;
// A value no decision vector holds, written where only a misread would look.
constexpr float misread = -7.0f;

bool declares(const MLModelDescription& description, const std::string& name) {
    return description.outputDescription(name) != nullptr;
}

// The output must be declared, as its description is dereferenced without a test; callers ask
// declares first.
MLMultiArrayDataType declaredType(const MLModelDescription& description, const std::string& name) {
    return description.outputDescription(name)->multiArrayConstraint->dataType;
}

// The encoded frames [1, D, T] of the mel input, as the header describes.
std::shared_ptr<MLMultiArray> encodedFrames(const MLKernelCall& call, std::int64_t preEncodeCache, std::int64_t width,
                                            bool zero, bool transposed) {
    const auto& melArray = call.inputArray("mel");
    const FloatReader mel(melArray, "mel");
    const auto melFrames = melArray.shape().at(2);
    // Only whole groups of 8 mel frames count: 41 columns with a cache of 9 give (41 - 9) / 8 = 4
    // frames. Input shorter than the cache gives 0 rather than a negative count.
    const auto frames = std::max<std::int64_t>(0, (melFrames - preEncodeCache) / melFramesPerFrame);
    const Shape shape{1, width, frames};
    // With width 8 and 4 frames, feature 2 of frame 3 lies at 2 + 3 * 8 = 26 when transposed and
    // at 2 * 4 + 3 = 11 when packed. The shape is the same in both cases, so a reader that ignores
    // strides picks up other elements.
    const Shape strides = transposed ? Shape{frames * width, 1, width} : MLMultiArray::packedStrides(shape);
    // At least one element is allocated, even for zero frames. The trailing parentheses zero the
    // storage, which the "zero" mode and the features that writeFrameVector leaves alone depend
    // on. The array's deleter frees it.
    auto* storage = new float[static_cast<std::size_t>(std::max<std::int64_t>(1, width * frames))]();
    auto encoded = std::make_shared<MLMultiArray>(storage, shape, MLMultiArrayDataType::float32, strides,
                                                  [](void* bytes) { delete[] static_cast<float*>(bytes); });
    if (zero) return encoded;
    for (std::int64_t t = 0; t < frames; ++t) {
        // Reads the middle of each group, away from its neighbours: with a cache of 9, frame 2
        // reads column 9 + 16 + 4 = 29.
        const auto column = preEncodeCache + t * melFramesPerFrame + melFramesPerFrame / 2;
        const auto code = eou::decodeMelFrame([&](int band) { return mel.at(0, band, column); });
        writeFrameVector([&](std::int64_t i) -> float& { return storage[i * strides[1] + t * strides[2]]; }, width,
                         code, t);
    }
    return encoded;
}

Predict encoderKernel(const MLKindContext& context, const std::shared_ptr<NemotronFakeLog>& log) {
    const auto& p = context.parameters();
    const std::int64_t preEncodeCache = p.value("preEncodeCache", 9);
    const std::int64_t width = p.value("width", 8);
    const bool zero = p.value("zero", false);
    const bool transposed = p.value("transposed", false);
    // A frame vector uses elements 0 to 3 and the last two. At width 5 the repeated marker would
    // land on element 3 and overwrite the frame index, so 6 is the smallest width without overlap.
    if (width < 6) throw context.invalidParameters("width below 6");
    // Captures by value, so the parameters read at load and the shared log stay valid for as long
    // as the kernel exists.
    return [=](const MLKernelCall& call) -> MLKernelOutputs {
        const auto& cacheLength = call.inputArray("cache_len");
        log->recordEncoder(call.inputArray("mel"), firstInteger(cacheLength));
        const auto& description = call.description();
        MLKernelOutputs outputs;
        if (declares(description, "encoded")) {
            auto encoded = encodedFrames(call, preEncodeCache, width, zero, transposed);
            // The frames are computed as float32 and converted afterwards. Half precision holds
            // integers exactly up to 2048, so larger token ids would not all survive a float16
            // declaration.
            if (declaredType(description, "encoded") != MLMultiArrayDataType::float32) {
                auto converted = std::make_shared<MLMultiArray>(encoded->shape(), declaredType(description, "encoded"));
                converted->copyElements(*encoded);
                encoded = converted;
            }
            outputs["encoded"] = MLFeatureValue(encoded);
        }
        for (const auto* name : {"cache_channel", "cache_time"}) {
            const auto output = std::string(name) + "_out";
            if (declares(description, output)) outputs[output] = MLFeatureValue(call.inputArray(name).copy());
        }
        // The increment makes the feedback visible in the log: a caller that starts at 0 and
        // returns each cache_len_out as the next cache_len leaves 0, 1, 2 in cacheLengths.
        if (declares(description, "cache_len_out")) {
            auto next = cacheLength.copy();
            next->setValue(0, cacheLength.value(0) + 1);
            outputs["cache_len_out"] = MLFeatureValue(next);
        }
        return outputs;
    };
}

// The recurrent state outputs: the inputs with element 0 set to the token fed.
void writeStates(const MLKernelCall& call, double token, MLKernelOutputs& outputs) {
    // Marking both states lets the log show which ones the caller carried over: after token 5 is
    // fed, the next step records h0 and c0 as 5 if these outputs were passed back in. The inputs
    // are copied first, so they are not changed.
    for (const auto* name : {"h", "c"}) {
        auto state = call.inputArray(std::string(name) + "_in").copy();
        state->setValue(0, token);
        outputs[std::string(name) + "_out"] = MLFeatureValue(state);
    }
}

// Captures the states as they arrive, before writeStates marks the outgoing copies with the new
// token.
NemotronFakeLog::DecoderCall decoderCall(const MLKernelCall& call, bool fused) {
    return {static_cast<int>(firstInteger(call.inputArray("token"))),
            static_cast<float>(call.inputArray("h_in").value(0)), static_cast<float>(call.inputArray("c_in").value(0)),
            fused};
}

Predict decoderKernel(const MLKindContext& context, const std::shared_ptr<NemotronFakeLog>& log) {
    // Checked at load because the kernel takes its output shape from this declaration; a model
    // without decoder_out is rejected before any prediction.
    const auto* declared = context.description().outputDescription("decoder_out");
    if (!declared) throw context.invalidParameters("no output decoder_out");
    const auto shape = declared->multiArrayConstraint->shape;
    return [shape, log](const MLKernelCall& call) -> MLKernelOutputs {
        const auto entry = decoderCall(call, false);
        log->recordDecoder(entry);
        auto decoder = std::make_shared<MLMultiArray>(shape, MLMultiArrayDataType::float32);
        const auto width = shape.at(1);
        for (std::int64_t step = 0; step < shape.at(2); ++step) {
            decoder->setValue({0, 0, step}, step == 0 ? static_cast<float>(entry.token) : misread);
            // The first and last elements agree at step 0 but differ at step 1, -7 against -8. The
            // joint kernel compares these two, so a caller that slices the wrong step gets an
            // exception instead of a wrong token.
            decoder->setValue({0, width - 1, step}, step == 0 ? static_cast<float>(entry.token) : misread - 1);
        }
        MLKernelOutputs outputs;
        if (declares(call.description(), "decoder_out")) outputs["decoder_out"] = MLFeatureValue(decoder);
        writeStates(call, entry.token, outputs);
        return outputs;
    };
}

// How the joint or fused model decides; per loaded model.
struct Decision {
    std::int64_t vocabulary = 0; // logits elements; the blank is the last
    int alwaysToken = -1;
    bool tieNext = false;
    int failOnCall = 0;
    // Shared because Decision is copied into the kernel's closure and std::atomic cannot be
    // copied. Every copy advances the same count, also from the const logits method.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

    // Takes the vocabulary size from the last dimension of the declared logits, so the blank id
    // follows the model's shape. Parameters left out fall back to values that switch the special
    // behaviour off.
    static Decision of(const MLKindContext& context) {
        const auto* logits = context.description().outputDescription("logits");
        if (!logits) throw context.invalidParameters("no output logits");
        const auto& p = context.parameters();
        Decision decision;
        decision.vocabulary = logits->multiArrayConstraint->shape.back();
        decision.alwaysToken = p.value("alwaysToken", -1);
        decision.tieNext = p.value("tieNext", false);
        decision.failOnCall = p.value("failOnCall", 0);
        return decision;
    }

    // The logits after the network was fed `last`, for one encoder frame vector.
    MLFeatureValue logits(const MLKernelCall& call, int last) const {
        // Counting starts at 1, so a failOnCall of 0 never matches. With 3, the third call throws
        // and the fourth goes on as usual, since the count has moved past it.
        if (++*calls == failOnCall) throw std::runtime_error("scripted joint failure");
        const auto& step = call.inputArray("encoder");
        const FloatReader encoder(step, "encoder");
        const auto width = step.shape().at(1);
        // The vector repeats its marker and token in the last two elements; at width 8, element 0
        // must equal 6 and element 1 must equal 7. An all-zero vector passes and then decides
        // blank through its zero marker.
        if (encoder.at(0, 0, 0) != encoder.at(0, width - 2, 0) || encoder.at(0, 1, 0) != encoder.at(0, width - 1, 0)) {
            throw std::runtime_error("encoder step read past its strides");
        }
        // A forced token replaces only the decision; the call count and the stride check above
        // still apply.
        const auto chosen = alwaysToken >= 0
                                ? alwaysToken
                                : decideScripted(encoder.at(0, 0, 0), static_cast<int>(encoder.at(0, 1, 0)),
                                                 static_cast<int>(encoder.at(0, 2, 0)), last, vocabulary - 1);
        const auto& constraint = *call.description().outputDescription("logits")->multiArrayConstraint;
        auto scores = std::make_shared<MLMultiArray>(constraint.shape, constraint.dataType);
        scores->setValue(chosen, 1);
        // The bound leaves the blank without a tie, as it is the last id. For a tied pair, a
        // search that keeps the first maximum finds the decision and one that keeps the last finds
        // the id after it.
        if (tieNext && chosen + 1 < vocabulary) scores->setValue(chosen + 1, 1);
        return MLFeatureValue(scores);
    }
};

Predict jointKernel(const MLKindContext& context, const std::shared_ptr<NemotronFakeLog>& log) {
    const auto decision = Decision::of(context);
    return [decision, log](const MLKernelCall& call) -> MLKernelOutputs {
        log->recordJoint();
        const auto& decoderStep = call.inputArray("decoder");
        const FloatReader decoder(decoderStep, "decoder");
        // Element 0 also supplies the last token fed, as decoderKernel wrote it, so the joint
        // needs no memory of earlier calls.
        if (decoder.at(0, 0, 0) != decoder.at(0, decoderStep.shape().at(1) - 1, 0)) {
            throw std::runtime_error("decoder is not step 0 of decoder_out");
        }
        return {{"logits", decision.logits(call, static_cast<int>(decoder.at(0, 0, 0)))}};
    };
}

// Takes the last token straight from its input instead of from a decoder output, but shares
// Decision with the joint kernel, so both routes decide alike for the same frame and token. The
// step is logged before the decision, so a scripted failure still leaves its entry.
Predict fusedKernel(const MLKindContext& context, const std::shared_ptr<NemotronFakeLog>& log) {
    const auto decision = Decision::of(context);
    return [decision, log](const MLKernelCall& call) -> MLKernelOutputs {
        const auto entry = decoderCall(call, true);
        log->recordDecoder(entry);
        MLKernelOutputs outputs{{"logits", decision.logits(call, entry.token)}};
        writeStates(call, entry.token, outputs);
        return outputs;
    };
}

// The keys must match those that Decision::of reads, because a key it does not find silently
// becomes the default.
Json jointParameters(const NemotronBundleSpec& spec) {
    return Json{{"alwaysToken", spec.alwaysToken}, {"tieNext", spec.tieNext}, {"failOnCall", spec.failOnCall}};
}

} // namespace

// Elements between 3 and width - 2 are left untouched. Token 5 without a second token at t = 3 and
// width 8 writes 1, 5, -1, 3 at the front and 1, 5 at the end; a silent frame has marker 0 and
// token -1.
void writeFrameVector(const std::function<float&(std::int64_t)>& at, std::int64_t width,
                      const std::optional<eou::FrameCode>& code, std::int64_t t) {
    const float marker = code ? 1.0f : 0.0f;
    const float token = code ? static_cast<float>(code->token) : -1.0f;
    at(0) = marker;
    at(1) = token;
    at(2) = code && code->secondToken ? static_cast<float>(*code->secondToken) : -1.0f;
    at(3) = static_cast<float>(t);
    at(width - 2) = marker;
    at(width - 1) = token;
}

// The last token tells how far a frame has got. For token 5 and second token 9, a last token of 2
// gives 5, then 5 gives 9, then 9 gives blank. A frame entered with its own second token as the
// last one therefore counts as finished and gives blank at once.
std::int64_t decideScripted(float marker, int token, int second, int last, std::int64_t blank) {
    if (marker < 0.5f) return blank;
    if (last == token) return second >= 0 ? second : blank;
    return last == second ? blank : token;
}

// The counters are cleared outside the lock, so reset belongs between runs, not beside running
// predictions. The failOnCall counts live in the loaded models and carry on.
void NemotronFakeLog::reset() {
    encoder_ = 0;
    decoder_ = 0;
    joint_ = 0;
    fused_ = 0;
    const std::lock_guard guard(lock_);
    mels_.clear();
    cacheLengths_.clear();
    decoderCalls_.clear();
}

std::vector<std::shared_ptr<MLMultiArray>> NemotronFakeLog::mels() const {
    const std::lock_guard guard(lock_);
    return mels_;
}

std::vector<std::int64_t> NemotronFakeLog::cacheLengths() const {
    const std::lock_guard guard(lock_);
    return cacheLengths_;
}

std::vector<NemotronFakeLog::DecoderCall> NemotronFakeLog::decoderCalls() const {
    const std::lock_guard guard(lock_);
    return decoderCalls_;
}

void NemotronFakeLog::recordEncoder(const MLMultiArray& mel, std::int64_t cacheLength) {
    ++encoder_;
    const std::lock_guard guard(lock_);
    // Stores a copy, so the log does not depend on what the caller later does with its input. Only
    // the mel list is capped; the cache lengths grow with every call.
    if (mels_.size() < keptMels) mels_.push_back(mel.copy());
    cacheLengths_.push_back(cacheLength);
}

void NemotronFakeLog::recordDecoder(const DecoderCall& call) {
    // Fused and separate steps have their own counters but share one list, which keeps their
    // relative order.
    ++(call.fused ? fused_ : decoder_);
    const std::lock_guard guard(lock_);
    decoderCalls_.push_back(call);
}

NemotronFakeKinds::NemotronFakeKinds() : log_(std::make_shared<NemotronFakeLog>()) {
    using Kernel = Predict (*)(const MLKindContext&, const std::shared_ptr<NemotronFakeLog>&);
    // The first entry spells out its pair type, which fixes the element type for the braced
    // entries after it.
    for (const auto& entry : {std::pair<const char*, Kernel>{"nemotron.fake.encoder", encoderKernel},
                              {"nemotron.fake.decoder", decoderKernel},
                              {"nemotron.fake.joint", jointKernel},
                              {"nemotron.fake.fused", fusedKernel}}) {
        const auto kernel = entry.second;
        // Each kind holds its own reference to the log, so kernels that outlive this object still
        // have a valid one to write to.
        auto kind = std::make_shared<MLFunctionKind>(
            [log = log_, kernel](const MLKindContext& context) { return kernel(context, log); });
        registrations_.push_back(
            std::make_unique<platform::coreml::MLModelKindRegistry::ScopedRegistration>(entry.first, std::move(kind)));
    }
}

norvox::NemotronStreamingConfig smallGeometry() {
    norvox::NemotronStreamingConfig geometry;
    geometry.chunkMelFrames = 32;
    geometry.chunkMs = 320;
    // This is the cache of 9 plus the chunk's 32 mel frames; the encoder fake then gives (41 - 9)
    // / 8 = 4 frames per chunk. Change these values together.
    geometry.totalMelFrames = 41;
    geometry.encoderDim = 8;
    geometry.decoderHidden = 4;
    geometry.decoderLayers = 1;
    geometry.cacheChannelShape = {1, 2, 3, 4};
    geometry.cacheTimeShape = {1, 2, 4, 2};
    return geometry;
}

std::string metadataJson(const norvox::NemotronStreamingConfig& g) {
    return Json{{"sample_rate", g.sampleRate},
                {"mel_features", g.melFeatures},
                {"chunk_mel_frames", g.chunkMelFrames},
                {"chunk_ms", g.chunkMs},
                {"pre_encode_cache", g.preEncodeCache},
                {"total_mel_frames", g.totalMelFrames},
                {"vocab_size", g.vocabSize},
                {"blank_idx", g.blankIdx},
                {"encoder_dim", g.encoderDim},
                {"decoder_hidden", g.decoderHidden},
                {"decoder_layers", g.decoderLayers},
                {"cache_channel_shape", g.cacheChannelShape},
                {"cache_time_shape", g.cacheTimeShape}}
        .dump();
}

std::filesystem::path writeNemotronBundle(const std::filesystem::path& folder, const NemotronBundleSpec& spec) {
    const auto& g = spec.geometry;
    const std::vector<std::int64_t> state{g.decoderLayers, 1, g.decoderHidden};
    // One slot more than the blank's index, so that the blank is the last id: a blank of 1024
    // gives 1025 logits, and Decision computes 1025 - 1 = 1024 again.
    const std::vector<std::int64_t> logits{1, 1, 1, g.blankIdx + 1};
    // The width comes from the spec, not from geometry.encoderDim, which goes into the metadata.
    // The two can be set to differ.
    const std::int64_t width = spec.encodedWidth;

    auto encoder = FakeModel("nemotron.fake.encoder")
                       .input("mel", "float32", {1, g.melFeatures, g.totalMelFrames})
                       .input("mel_length", "int32", {1})
                       .input("cache_channel", "float32", g.cacheChannelShape)
                       .input("cache_time", "float32", g.cacheTimeShape)
                       .input("cache_len", "int32", {1})
                       .parameters(Json{{"preEncodeCache", g.preEncodeCache},
                                        {"width", width},
                                        {"zero", spec.zeroEncoder},
                                        {"transposed", spec.transposedEncoded}}
                                       .dump());
    // The frame count is left open as -1, since the kernel works it out from the mel length.
    // Leaving an output undeclared is enough to drop it, because the kernel tests each declaration
    // before writing.
    if (spec.encodedOutput) encoder.output("encoded", spec.encodedType, {1, width, -1});
    if (spec.cacheOutputs) {
        encoder.output("cache_channel_out", "float32", g.cacheChannelShape)
            .output("cache_time_out", "float32", g.cacheTimeShape)
            .output("cache_len_out", "int32", {1});
    }
    encoder.writeCompiled(folder / "encoder", "encoder_int8");

    // Declares two steps while the joint accepts one, so the caller has to slice out step 0
    // itself.
    FakeModel("nemotron.fake.decoder")
        .input("token", "int32", {1, 1})
        .input("token_length", "int32", {1})
        .input("h_in", "float32", state)
        .input("c_in", "float32", state)
        .output("decoder_out", "float32", {1, g.decoderHidden, 2})
        .output("h_out", "float32", state)
        .output("c_out", "float32", state)
        .writeCompiled(folder, "decoder");
    FakeModel("nemotron.fake.joint")
        .input("encoder", "float32", {1, width, 1})
        .input("decoder", "float32", {1, g.decoderHidden, 1})
        .output("logits", spec.logitsType, logits)
        .parameters(jointParameters(spec).dump())
        .writeCompiled(folder, "joint");
    if (spec.fused) {
        FakeModel("nemotron.fake.fused")
            .input("token", "int32", {1, 1})
            .input("token_length", "int32", {1})
            .input("h_in", "float32", state)
            .input("c_in", "float32", state)
            .input("encoder", "float32", {1, width, 1})
            .output("logits", spec.logitsType, logits)
            .output("h_out", "float32", state)
            .output("c_out", "float32", state)
            .parameters(jointParameters(spec).dump())
            .writeCompiled(folder, "decoder_joint");
    }
    if (spec.preprocessor) {
        FakeModel("identity")
            .input("audio", "float32", {1, -1})
            .output("mel", "float32", {1, -1})
            .writeCompiled(folder, "preprocessor");
    }

    auto vocabulary = Json::object();
    // Ids from vocabularySize up to the blank get no piece here, though the logits can still
    // choose them.
    for (int id = 0; id < spec.vocabularySize; ++id)
        vocabulary[std::to_string(id)] = "\u2581w" + std::to_string(id);
    // Runs after the generated entries so that these replace them; an id beyond vocabularySize is
    // added as a new entry.
    for (const auto& [id, piece] : spec.pieces)
        vocabulary[std::to_string(id)] = piece;
    fakes::writeText(folder / "tokenizer.json", vocabulary.dump());
    if (spec.writeMetadata) fakes::writeText(folder / "metadata.json", metadataJson(g));
    return folder;
}

} // namespace testsupport::nemotron
