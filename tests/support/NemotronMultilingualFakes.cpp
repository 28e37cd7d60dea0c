#include "tests/support/NemotronMultilingualFakes.hpp"

#include "platform/core/Json.hpp"
#include "tests/support/FakeKindSupport.hpp"

#include <algorithm>
#include <mutex>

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

struct Log {
    std::mutex lock;
    std::vector<std::string> labels;     // guarded by lock
    std::vector<std::int64_t> promptIds; // guarded by lock
};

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
    const auto& constraint = *description.outputDescription(name)->multiArrayConstraint;
    auto shape = constraint.shape;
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

Predict encoderKernel(const MLKindContext& context) {
    const auto label = labelOf(context, "encoder");
    return [label](const MLKernelCall& call) -> MLKernelOutputs {
        record(label);
        {
            const std::lock_guard lock(log().lock);
            log().promptIds.push_back(firstInteger(call.inputArray("prompt_id")));
        }
        const auto& description = call.description();
        MLKernelOutputs outputs;
        if (declares(description, "encoded")) outputs["encoded"] = MLFeatureValue(zeroOutput(description, "encoded"));
        for (const auto* name : {"cache_channel", "cache_time"}) {
            const auto output = std::string(name) + "_out";
            if (declares(description, output)) outputs[output] = MLFeatureValue(call.inputArray(name).copy());
        }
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

FakeModel& stateOutputs(FakeModel& model, const VariantSpec& spec) {
    return model.output("h_out", "float32", stateShape(spec)).output("c_out", "float32", stateShape(spec));
}

} // namespace

void registerFakeKinds() {
    static std::once_flag once;
    std::call_once(once, [] {
        fakes::registerKinds({{"nemoml.fake.encoder", encoderKernel},
                              {"nemoml.fake.decoder", decoderKernel},
                              {"nemoml.fake.recorder", recorderKernel}});
    });
}

void CallLog::reset() {
    const std::lock_guard lock(log().lock);
    log().labels.clear();
    log().promptIds.clear();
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

FakeModel encoderModel(const VariantSpec& spec, bool stateful, bool failing) {
    registerFakeKinds();
    FakeModel model(failing ? "failing" : "nemoml.fake.encoder");
    model.input("mel", "float32", {1, spec.melFeatures, spec.totalMelFrames()})
        .input("mel_length", "int32", {1})
        .input("cache_channel", "float32", spec.cacheChannelShape())
        .input("cache_time", "float32", spec.cacheTimeShape())
        .input("cache_len", "int32", {1})
        .input("prompt_id", "int32", {1})
        .output("encoded", "float32", {1, spec.encoderDim, spec.encoderFrames})
        .output("cache_channel_out", "float32", spec.cacheChannelShape())
        .output("cache_time_out", "float32", spec.cacheTimeShape())
        .output("cache_len_out", "int32", {1});
    if (stateful) {
        model.state("cache_channel_state", "float32", spec.cacheChannelShape())
            .state("cache_time_state", "float32", spec.cacheTimeShape());
    }
    return model;
}

FakeModel decoderModel(const VariantSpec& spec, bool withStateOutputs) {
    registerFakeKinds();
    FakeModel model("nemoml.fake.decoder");
    decoderInputs(model, spec).output("decoder_out", "float32", {1, jointWidth, 1});
    if (withStateOutputs) stateOutputs(model, spec);
    return model;
}

FakeModel assetModel(const std::string& asset, const VariantSpec& spec, std::int64_t batchedK) {
    registerFakeKinds();
    FakeModel model("nemoml.fake.recorder");
    model.parameters(Json{{"label", asset}}.dump());
    const auto classes = spec.vocabSize + 1;
    if (asset == "joint") {
        model.input("encoder", "float32", {1, spec.encoderDim, 1})
            .input("decoder", "float32", {1, jointWidth, 1})
            .output("logits", "float32", {1, 1, 1, classes});
    } else if (asset == "joint_noencproj_batched") {
        model.input("encoder_proj", "float32", {1, batchedK, jointWidth})
            .input("decoder", "float32", {1, jointWidth, 1})
            .output("logits", "float32", {1, batchedK, 1, classes});
    } else {
        decoderInputs(model, spec);
        if (asset == "decoder_joint_noencproj") {
            model.input("encoder_proj", "float32", {1, 1, jointWidth});
        } else {
            model.input("encoder", "float32", {1, spec.encoderDim, 1});
        }
        if (asset == "decoder_joint_argmax") {
            model.output("token_id", "int32", {1});
        } else {
            model.output("logits", "float32", {1, 1, 1, classes});
        }
        stateOutputs(model, spec);
    }
    return model;
}

} // namespace testsupport::nemoml
