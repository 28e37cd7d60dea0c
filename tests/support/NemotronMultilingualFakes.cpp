/*
 * Fakes Core ML models whose outputs follow a script instead of a trained network, and writes the
 * variant files that go with them. A builder turns its options into JSON parameters; the kernel
 * factory of that kind reads them once and returns the function that runs on each prediction. The
 * encoder writes pairs of first token and count into its frames, and the step kernel turns such a
 * pair and the last token into the next decision. Runs go into one process-wide log, so a test
 * calls CallLog::reset() before the part it wants to count.
 */
#include "tests/support/NemotronMultilingualFakes.hpp"

#include "platform/core/Json.hpp"
#include "tests/support/FakeKindSupport.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace testsupport::nemoml {
namespace {

using fakes::firstInteger;
using platform::Json;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLKernelCall;
using platform::coreml::MLKernelOutputs;
using platform::coreml::MLKindContext;
using platform::coreml::MLModelDescription;
using platform::coreml::MLMultiArray;
using Predict = platform::coreml::MLFunctionKind::Predict;
using Shape = MLMultiArray::Shape;

constexpr std::int64_t jointWidth = 640;

// One lock covers all three lists, because kernels may run on several threads at once. The mutex
// is not recursive, so no function may call record() while it holds the lock.
struct Log {
    std::mutex lock;
    std::vector<std::string> labels;                        // guarded by lock
    std::vector<std::int64_t> promptIds;                    // guarded by lock
    std::vector<std::shared_ptr<MLMultiArray>> tokenInputs; // guarded by lock
};

// The function-local static is built on first use, in a thread-safe way, and is the same object
// for all models and for CallLog.
Log& log() {
    static Log shared;
    return shared;
}

void record(const std::string& label) {
    const std::lock_guard lock(log().lock);
    log().labels.push_back(label);
}

std::string labelOf(const MLKindContext& context, const char* fallback) {
    return context.parameters().value("label", std::string(fallback));
}

// A zero-filled array of a declared output; flexible dimensions become 1.
std::shared_ptr<MLMultiArray> zeroOutput(const MLModelDescription& description, const std::string& name) {
    // The description is dereferenced unchecked, so the name must be a declared output; the
    // kernels test declares() first or walk the declared outputs themselves.
    const auto& constraint = *description.outputDescription(name)->multiArrayConstraint;
    auto shape = constraint.shape;
    // An extent of 0 or less marks a flexible dimension. It becomes 1 and not 0, which is why the
    // kernels build their deliberately empty arrays separately.
    std::ranges::replace_if(
        shape, [](std::int64_t d) { return d <= 0; }, 1);
    return std::make_shared<MLMultiArray>(shape, constraint.dataType);
}

bool declares(const MLModelDescription& description, const std::string& name) {
    return description.outputDescription(name) != nullptr;
}

Predict recorderKernel(const MLKindContext& context) {
    const auto label = labelOf(context, "recorder");
    return [label](const MLKernelCall& call) -> MLKernelOutputs {
        record(label);
        MLKernelOutputs outputs;
        for (const auto& output : call.description().outputDescriptions)
            outputs[output.name] = MLFeatureValue(zeroOutput(call.description(), output.name));
        return outputs;
    };
}

// The scripted decision: a frame (a, n) emits a, a + 1, ..., a + n − 1 after one another, then blank.
std::int64_t decide(const std::int64_t first, const std::int64_t count, const std::int64_t last,
                    const std::int64_t blank) {
    // Worked example for the frame (5, 3) with blank 32: last token 32 gives 5, then 5 gives 6, 6
    // gives 7, and 7 gives 32. The state is just the last token, so a frame (5, 1) that follows a
    // final 5 from an earlier frame gives blank at once.
    if (count <= 0) return blank;
    if (last >= first && last < first + count - 1) return last + 1;
    if (last == first + count - 1) return blank;
    return first;
}

// One decision per row of the frame input: "encoder" [1, D, 1] gives one, "encoder_proj"
// [1, K, 640] gives K (rows of a float32 array read through its strides).
std::vector<std::pair<std::int64_t, std::int64_t>> scriptedFrames(const MLKernelCall& call) {
    std::vector<std::pair<std::int64_t, std::int64_t>> frames;
    // A model with an "encoder" input has a single frame, so its pair lies along the channel axis,
    // at [0, 0, 0] and [0, 1, 0]. In "encoder_proj" the frames are the rows, and the pair is the
    // first two columns of each row.
    if (call.input("encoder")) {
        const fakes::FloatReader encoder(call.inputArray("encoder"), "encoder");
        frames.emplace_back(static_cast<std::int64_t>(encoder.at(0, 0, 0)),
                            static_cast<std::int64_t>(encoder.at(0, 1, 0)));
        return frames;
    }
    const auto& projected = call.inputArray("encoder_proj");
    const fakes::FloatReader rows(projected, "encoder_proj");
    for (std::int64_t r = 0; r < projected.shape()[1]; ++r)
        frames.emplace_back(static_cast<std::int64_t>(rows.at(0, r, 0)), static_cast<std::int64_t>(rows.at(0, r, 1)));
    return frames;
}

Predict stepKernel(const MLKindContext& context) {
    const auto label = labelOf(context, "step");
    const std::int64_t blank = context.parameters().value("blank", 0);
    const std::int64_t zeroRowToken = context.parameters().value("zeroRowToken", -1);
    const bool emptyLogits = context.parameters().value("emptyLogits", false);
    const std::int64_t failOnCall = context.parameters().value("failOnCall", 0);
    const std::chrono::microseconds delay(context.parameters().value("delayMicros", 0));
    // The count is shared through a pointer because an atomic cannot be copied: copies of the
    // returned function stay possible and advance the same count. Each kernel made by this factory
    // starts its own count at 0.
    auto calls = std::make_shared<std::atomic<std::int64_t>>(0);
    return [label, blank, zeroRowToken, emptyLogits, failOnCall, delay,
            calls](const MLKernelCall& call) -> MLKernelOutputs {
        // The run is logged before the delay and the scripted failure, so a failing call counts in
        // CallLog::runs() too.
        record(label);
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        // The increment comes first, so the first call is number 1 and the default failOnCall of 0
        // never matches.
        if (++*calls == failOnCall) throw std::runtime_error("scripted step failure");
        const auto& description = call.description();
        // Models without a "token" input, the bare joints, add nothing here. Both arrays are
        // pushed under one lock, so that the pairs of concurrent runs cannot interleave.
        if (call.input("token")) {
            const std::lock_guard lock(log().lock);
            log().tokenInputs.push_back(call.input("token")->multiArrayValue());
            log().tokenInputs.push_back(call.input("token_length")->multiArrayValue());
        }
        // A bare joint gets no token; it finds the last one in element 0 of "decoder", where
        // decoderKernel put it.
        const auto last = call.input("token") ? firstInteger(call.inputArray("token"))
                                              : static_cast<std::int64_t>(call.inputArray("decoder").value(0));
        std::vector<std::int64_t> tokens;
        for (const auto& [first, count] : scriptedFrames(call)) {
            // An all-zero row is padding, unlike a quiet encoder frame, which holds (-1, 0).
            // Normally both give blank, as their count is 0; a zeroRowToken of 0 or more makes
            // padding emit that token, which shows whether a caller wrongly reads padded rows.
            const bool zeroRow = first == 0 && count == 0;
            tokens.push_back(zeroRow && zeroRowToken >= 0 ? zeroRowToken : decide(first, count, last, blank));
        }
        MLKernelOutputs outputs;
        if (declares(description, "logits")) {
            auto logits = zeroOutput(description, "logits"); // [1, rows, 1, V]
            // zeroOutput() has turned the flexible class dimension into 1, so the array is rebuilt
            // with a last extent of 0. The bound check below then keeps the loop from writing into
            // it.
            if (emptyLogits) {
                auto shape = logits->shape();
                shape.back() = 0;
                logits = std::make_shared<MLMultiArray>(shape, logits->dataType());
            }
            const auto classes = logits->shape().back();
            for (std::size_t r = 0; r < tokens.size(); ++r) {
                // The scores are one-hot over zeros, so an argmax finds the chosen token. A token
                // at or beyond the class count leaves its row all zero.
                if (tokens[r] < classes) logits->setValue({0, static_cast<std::int64_t>(r), 0, tokens[r]}, 1.0);
            }
            outputs["logits"] = MLFeatureValue(logits);
        }
        if (declares(description, "token_id")) {
            auto id = zeroOutput(description, "token_id");
            id->setValue(0, static_cast<double>(tokens.front()));
            outputs["token_id"] = MLFeatureValue(id);
        }
        // The incoming states are copied before element 0 is changed, so the caller's arrays stay
        // as they were. The new value is the first row's decision, blank included, so a test can
        // tell from a state which step made it.
        for (const auto* name : {"h_out", "c_out"}) {
            if (!declares(description, name)) continue;
            auto state = call.inputArray(std::string(name) == "h_out" ? "h_in" : "c_in").copy();
            state->setValue(0, static_cast<double>(tokens.front()));
            outputs[name] = MLFeatureValue(state);
        }
        return outputs;
    };
}

// Per encoder frame of "encoded": the script (token, 1) when the mean log-mel of its eight mel
// frames (after the mel cache) is above -10, else (-1, 0).
void writeScriptedFrames(MLMultiArray& encoded, const MLMultiArray& mel, std::int64_t preEncodeCache,
                         std::int64_t token) {
    const fakes::FloatReader values(mel, "mel");
    const auto bands = mel.shape()[1];
    const auto melFrames = mel.shape()[2];
    const auto frames = encoded.shape()[2];
    for (std::int64_t f = 0; f < frames; ++f) {
        double sum = 0;
        std::int64_t count = 0;
        // Each encoder frame covers eight mel frames after the cached ones. With a cache of 4 and
        // 20 mel frames in all, frame 0 averages columns 4 to 11 and frame 1 columns 12 to 19; the
        // minimum cuts off a window that runs past the end.
        for (auto m = preEncodeCache + f * 8; m < std::min(melFrames, preEncodeCache + (f + 1) * 8); ++m) {
            for (std::int64_t b = 0; b < bands; ++b, ++count)
                sum += values.at(0, b, m);
        }
        // A window wholly past the end has a count of 0; it is treated as quiet, and the division
        // is skipped.
        const bool loud = count > 0 && sum / static_cast<double>(count) > -10.0;
        encoded.setValue({0, 0, f}, loud ? static_cast<double>(token) : -1.0);
        encoded.setValue({0, 1, f}, loud ? 1.0 : 0.0);
    }
}

// Works in a fixed order: log the run, wait, fail if scripted, log the prompt id, then fill the
// declared outputs. A call that fails by script therefore leaves its label in the log but no
// prompt id.
Predict encoderKernel(const MLKindContext& context) {
    const auto label = labelOf(context, "encoder");
    const std::int64_t token = context.parameters().value("token", -1);
    const std::int64_t preEncodeCache = context.parameters().value("preEncodeCache", 0);
    const std::int64_t failOnCall = context.parameters().value("failOnCall", 0);
    const bool emptyEncoded = context.parameters().value("emptyEncoded", false);
    const std::chrono::microseconds delay(context.parameters().value("delayMicros", 0));
    auto calls = std::make_shared<std::atomic<std::int64_t>>(0);
    return [label, token, preEncodeCache, failOnCall, emptyEncoded, delay,
            calls](const MLKernelCall& call) -> MLKernelOutputs {
        record(label);
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        if (++*calls == failOnCall) throw std::runtime_error("scripted encoder failure");
        {
            // The inner scope frees the lock before the outputs are computed, so parallel
            // predictions do not wait on each other for that.
            const std::lock_guard lock(log().lock);
            log().promptIds.push_back(firstInteger(call.inputArray("prompt_id")));
        }
        const auto& description = call.description();
        MLKernelOutputs outputs;
        if (declares(description, "encoded")) {
            auto encoded = zeroOutput(description, "encoded");
            // A flexible frame dimension came back from zeroOutput() as 1, so the array with no
            // frames has to be made here.
            if (emptyEncoded) {
                encoded = std::make_shared<MLMultiArray>(Shape{1, encoded->shape()[1], 0}, encoded->dataType());
            }
            // Without a token the frames stay all zero. The shape checks make sure that there is
            // room for a pair in each frame.
            if (token >= 0 && encoded->shape().size() == 3 && encoded->shape()[1] >= 2) {
                // Successive chunks speak successive tokens (5, 6, 7, 5, ...), so that a chunk does
                // not repeat the token the previous one ended on.
                const auto chunk = firstInteger(call.inputArray("cache_len")) - 1;
                // The double modulo keeps the offset within 0 to 2 even for a cache length of 0,
                // where chunk is -1: (-1 % 3 + 3) % 3 is 2. With token 5, cache lengths 0, 1, 2
                // and 3 give tokens 7, 5, 6 and 7.
                writeScriptedFrames(*encoded, call.inputArray("mel"), preEncodeCache, token + (chunk % 3 + 3) % 3);
            }
            outputs["encoded"] = MLFeatureValue(encoded);
        }
        // This reads the "encoded" output made just above, so that block has to run first and the
        // model has to declare "encoded". Only the pair is copied, with the axes swapped; the
        // other columns stay 0.
        if (declares(description, "encoder_proj")) {
            auto projected = zeroOutput(description, "encoder_proj"); // [1, T, 640]
            const auto& encoded = *outputs["encoded"].multiArrayValue();
            for (std::int64_t f = 0; f < projected->shape()[1] && f < encoded.shape()[2]; ++f) {
                projected->setValue({0, f, 0}, encoded.value({0, 0, f}));
                projected->setValue({0, f, 1}, encoded.value({0, 1, f}));
            }
            outputs["encoder_proj"] = MLFeatureValue(projected);
        }
        // A stateful encoder declares neither these inputs nor these outputs, so the loop leaves
        // it alone.
        for (const auto* name : {"cache_channel", "cache_time"}) {
            const auto output = std::string(name) + "_out";
            if (declares(description, output) && call.input(name)) {
                outputs[output] = MLFeatureValue(call.inputArray(name).copy());
            }
        }
        // The length goes up by one per call, not by a number of frames. It thus serves as the
        // chunk counter behind the token rotation above, provided the caller feeds it back.
        if (declares(description, "cache_len_out")) {
            auto next = call.inputArray("cache_len").copy();
            next->setValue(0, next->value(0) + 1);
            outputs["cache_len_out"] = MLFeatureValue(next);
        }
        return outputs;
    };
}

Predict decoderKernel(const MLKindContext& context) {
    const auto label = labelOf(context, "decoder");
    return [label](const MLKernelCall& call) -> MLKernelOutputs {
        record(label);
        const auto token = static_cast<double>(firstInteger(call.inputArray("token")));
        const auto& description = call.description();
        MLKernelOutputs outputs;
        if (declares(description, "decoder_out")) {
            // Element 0 carries the token to a joint run later, where stepKernel reads it as the
            // last token.
            auto out = std::make_shared<MLMultiArray>(Shape{1, jointWidth, 1},
                                                      platform::coreml::MLMultiArrayDataType::float32);
            out->setValue(0, token);
            outputs["decoder_out"] = MLFeatureValue(out);
        }
        if (declares(description, "h_out")) {
            auto h = call.inputArray("h_in").copy();
            h->setValue(0, token);
            outputs["h_out"] = MLFeatureValue(h);
        }
        if (declares(description, "c_out")) {
            auto c = call.inputArray("c_in").copy();
            // The extra 0.5 makes the two states differ, so a test can notice when they are
            // swapped.
            c->setValue(0, token + 0.5);
            outputs["c_out"] = MLFeatureValue(c);
        }
        return outputs;
    };
}

Shape stateShape(const VariantSpec& spec) { return {spec.decoderLayers, 1, spec.decoderHidden}; }

// The decoder inputs every decoder-side asset takes.
FakeModel& decoderInputs(FakeModel& model, const VariantSpec& spec) {
    return model.input("token", "int32", {1, 1})
        .input("token_length", "int32", {1})
        .input("h_in", "float32", stateShape(spec))
        .input("c_in", "float32", stateShape(spec));
}

FakeModel& withStateOutputs(FakeModel& model, const VariantSpec& spec) {
    return model.output("h_out", "float32", stateShape(spec)).output("c_out", "float32", stateShape(spec));
}

} // namespace

// Each model builder calls this itself, so tests need no setup step; call_once keeps repeated and
// concurrent calls from registering the kinds twice.
void registerFakeKinds() {
    static std::once_flag once;
    std::call_once(once, [] {
        fakes::registerKinds({{"nemoml.fake.encoder", encoderKernel},
                              {"nemoml.fake.decoder", decoderKernel},
                              {"nemoml.fake.recorder", recorderKernel},
                              {"nemoml.fake.step", stepKernel}});
    });
}

// Clears the log but not the per-kernel call counts, so failOnCall still counts from the moment a
// kernel was made.
void CallLog::reset() {
    const std::lock_guard lock(log().lock);
    log().labels.clear();
    log().promptIds.clear();
    log().tokenInputs.clear();
}

std::vector<std::shared_ptr<MLMultiArray>> CallLog::tokenInputs() {
    const std::lock_guard lock(log().lock);
    // The list is copied under the lock, but its pointers refer to the very arrays that the runs
    // received, so a later change to such an array shows here.
    return log().tokenInputs;
}

int CallLog::runs(const std::string& label) {
    const std::lock_guard lock(log().lock);
    return static_cast<int>(std::ranges::count(log().labels, label));
}

std::vector<std::string> CallLog::labels() {
    const std::lock_guard lock(log().lock);
    return log().labels;
}

std::vector<std::int64_t> CallLog::encoderPromptIds() {
    const std::lock_guard lock(log().lock);
    return log().promptIds;
}

// The sizes come from the spec that also shapes the fake models, so metadata and models agree. A
// chunk of 16 mel frames is given as 160 ms. The prompts must contain "auto", or at() throws
// std::out_of_range.
std::string metadataJson(const VariantSpec& spec) {
    Json tags = Json::array();
    for (const auto& [id, piece] : spec.tags)
        tags.push_back(id);
    return Json{{"sample_rate", 16000},
                {"mel_features", spec.melFeatures},
                {"chunk_mel_frames", spec.chunkMelFrames},
                {"chunk_ms", spec.chunkMelFrames * 10},
                {"pre_encode_cache", spec.preEncodeCache},
                {"total_mel_frames", spec.totalMelFrames()},
                {"vocab_size", spec.vocabSize},
                {"blank_idx", spec.blankIdx()},
                {"encoder_dim", spec.encoderDim},
                {"decoder_hidden", spec.decoderHidden},
                {"decoder_layers", spec.decoderLayers},
                {"cache_channel_shape", spec.cacheChannelShape()},
                {"cache_time_shape", spec.cacheTimeShape()},
                {"num_prompts", 128},
                {"default_prompt_id", spec.prompts.at("auto")},
                {"prompt_dictionary", spec.prompts},
                {"lang_tag_token_ids", tags}}
        .dump();
}

// The order of writing decides which piece wins for an id: generated words first, then the blank,
// the tags, and last the spec's own pieces. With the defaults, ids 30 and 31 start as words and
// end as "<fr>" and "<de>".
void writeVariantFiles(const std::filesystem::path& folder, const VariantSpec& spec) {
    fakes::writeText(folder / "metadata.json", metadataJson(spec));
    auto vocabulary = Json::object();
    for (std::int64_t id = 0; id < spec.vocabSize; ++id)
        vocabulary[std::to_string(id)] = "\u2581w" + std::to_string(id);
    vocabulary[std::to_string(spec.blankIdx())] = "<blank>";
    for (const auto& [id, piece] : spec.tags)
        vocabulary[std::to_string(id)] = piece;
    for (const auto& [id, piece] : spec.pieces)
        vocabulary[std::to_string(id)] = piece;
    fakes::writeText(folder / "tokenizer.json", vocabulary.dump());
}

FakeModel encoderModel(const VariantSpec& spec, const EncoderOptions& options) {
    registerFakeKinds();
    FakeModel model(options.failing ? "failing" : "nemoml.fake.encoder");
    // The kernel sees only the model's description and parameters, so options that do not show in
    // the declared shapes have to travel as JSON. The keys must match those that encoderKernel
    // reads, since a missing one silently falls back to its default.
    model.parameters(Json{{"token", options.token},
                          {"preEncodeCache", spec.preEncodeCache},
                          {"failOnCall", options.failOnCall},
                          {"delayMicros", options.delayMicros},
                          {"emptyEncoded", spec.encoderFrames == 0}}
                         .dump());
    model.input("mel", "float32", {1, spec.melFeatures, spec.totalMelFrames()})
        .input("mel_length", "int32", {1})
        .input("cache_len", "int32", {1})
        .input("prompt_id", "int32", {1})
        .output("encoded", "float32", {1, spec.encoderDim, spec.encoderFrames})
        .output("cache_len_out", "int32", {1});
    if (options.projection) model.output("encoder_proj", "float32", {1, spec.encoderFrames, jointWidth});
    if (options.stateful) {
        model.state("cache_channel_state", "float32", spec.cacheChannelShape())
            .state("cache_time_state", "float32", spec.cacheTimeShape());
    } else {
        model.input("cache_channel", "float32", spec.cacheChannelShape())
            .input("cache_time", "float32", spec.cacheTimeShape())
            .output("cache_channel_out", "float32", spec.cacheChannelShape())
            .output("cache_time_out", "float32", spec.cacheTimeShape());
    }
    return model;
}

FakeModel encoderModel(const VariantSpec& spec, bool stateful, bool failing) {
    return encoderModel(spec, EncoderOptions{.stateful = stateful, .failing = failing});
}

FakeModel decoderModel(const VariantSpec& spec, bool stateOutputs) {
    registerFakeKinds();
    FakeModel model("nemoml.fake.decoder");
    decoderInputs(model, spec).output("decoder_out", "float32", {1, jointWidth, 1});
    // The kernel fills only declared outputs, so leaving the declaration out is enough to drop the
    // states.
    if (stateOutputs) withStateOutputs(model, spec);
    return model;
}

FakeModel assetModel(const std::string& asset, const VariantSpec& spec, const AssetOptions& options) {
    registerFakeKinds();
    FakeModel model("nemoml.fake.step");
    // The asset name becomes the log label, so CallLog::runs("joint") counts that asset alone
    // although all of them share one kind.
    model.parameters(Json{{"label", asset},
                          {"blank", spec.blankIdx()},
                          {"zeroRowToken", options.zeroRowToken},
                          {"emptyLogits", options.emptyLogits},
                          {"failOnCall", options.failOnCall},
                          {"delayMicros", options.delayMicros}}
                         .dump());
    // A flexible class dimension, which the kind then gives no extent, for empty logits.
    const auto classes = options.emptyLogits ? 0 : spec.vocabSize + 1;
    // An omitted output is left undeclared, and stepKernel then skips it without an error.
    const auto output = [&](const std::string& name, const std::string& type, std::vector<std::int64_t> shape) {
        if (!options.omit.contains(name)) model.output(name, type, std::move(shape));
    };
    if (asset == "joint") {
        model.input("encoder", "float32", {1, spec.encoderDim, 1}).input("decoder", "float32", {1, jointWidth, 1});
        output("logits", options.logitsType, {1, 1, 1, classes});
    } else if (asset == "joint_noencproj_batched") {
        model.input("encoder_proj", "float32", {1, options.batchedK, jointWidth})
            .input("decoder", "float32", {1, jointWidth, 1});
        if (options.flatBatchedLogits) {
            output("logits", options.logitsType, {1, options.batchedK, classes});
        } else {
            output("logits", options.logitsType, {1, options.batchedK, 1, classes});
        }
    } else {
        // The remaining assets join decoder and joint, so they take the token and states directly.
        // Any name not tested for here is declared like "decoder_joint".
        decoderInputs(model, spec);
        if (asset == "decoder_joint_noencproj") {
            model.input("encoder_proj", "float32", {1, 1, jointWidth});
        } else {
            model.input("encoder", "float32", {1, spec.encoderDim, 1});
        }
        // The argmax form returns the chosen id itself in place of the scores.
        if (asset == "decoder_joint_argmax") {
            output("token_id", "int32", {1});
        } else {
            output("logits", options.logitsType, {1, 1, 1, classes});
        }
        output("h_out", "float32", stateShape(spec));
        output("c_out", "float32", stateShape(spec));
    }
    return model;
}

} // namespace testsupport::nemoml
