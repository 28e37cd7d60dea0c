/*
 * Writes model bundles whose kernels play back a script instead of running a network, and log what
 * they were fed. The script travels as JSON: the write functions store it in the bundles'
 * parameters, and a kernel maker parses it back, so a kernel holds its own copy. A step number
 * worked out from the decode length picks the token and, where there is an attention output, its
 * column. The bundles run only with kinds registered under the names they carry, which
 * ChatterboxKinds does, handing the same recorder to its kernels.
 */
#include "tests/support/ChatterboxFakes.hpp"

#include "platform/accelerate/Float16.hpp"
#include "platform/core/Json.hpp"
#include "tests/support/FakeKindSupport.hpp"
#include "tests/support/FakeModels.hpp"

#include <algorithm>
#include <cstring>

namespace testsupport::chatterbox {
namespace {

using platform::Json;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLKernelCall;
using platform::coreml::MLKernelOutputs;
using platform::coreml::MLKindContext;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Predict = platform::coreml::MLFunctionKind::Predict;

// Columns of one logits row; the unconditional row begins this many floats after the conditional
// one.
constexpr std::int64_t vocabulary = 8194;
constexpr std::int64_t positions = 1024;
// Values in one layer of a cache, 2 * 16 * 1024 * 64. It is the stride between the first elements
// of two layers, so it has to follow the shape built in cache().
constexpr std::int64_t layerElements = 2097152;

// Reads back what jsonOf wrote. A missing key falls back to the same default as the Script member,
// so a default changed in the header has to be changed here too.
Script scriptOf(const Json& p) {
    Script script;
    script.tokens = p.value("tokens", std::vector<std::int64_t>{});
    script.prefillLength = p.value("prefillLength", std::int64_t{0});
    script.textStart = p.value("textStart", std::int64_t{34});
    script.textLength = p.value("textLength", std::int64_t{7});
    script.moving = p.value("moving", false);
    script.value = p.value("value", 100.0f);
    script.uncondValue = p.value("uncondValue", 0.0f);
    script.melFrames = p.value("melFrames", std::int64_t{1000});
    script.audioSamples = p.value("audioSamples", std::int64_t{480000});
    script.halfCaches = p.value("halfCaches", true);
    script.cacheLayers = p.value("cacheLayers", std::int64_t{30});
    return script;
}

// The keys are the contract with scriptOf. A field added to Script but not to both functions would
// reach the kernels as its default, without an error.
Json jsonOf(const Script& s) {
    return {{"tokens", s.tokens},
            {"prefillLength", s.prefillLength},
            {"textStart", s.textStart},
            {"textLength", s.textLength},
            {"moving", s.moving},
            {"value", s.value},
            {"uncondValue", s.uncondValue},
            {"melFrames", s.melFrames},
            {"audioSamples", s.audioSamples},
            {"halfCaches", s.halfCaches},
            {"cacheLayers", s.cacheLayers}};
}

// Steps count from 0 and must not be negative. With three scripted tokens, step 2 gives the third
// one, step 3 gives 103 and step 50 gives 100. The result indexes the logits directly, so scripted
// tokens must stay below the vocabulary size.
std::int64_t tokenOf(const Script& script, std::int64_t step) {
    return step < static_cast<std::int64_t>(script.tokens.size()) ? script.tokens[static_cast<std::size_t>(step)]
                                                                  : 100 + step % 50;
}

// With moving set, textStart 34 and textLength 7, steps 0 to 6 walk through columns 34 to 40 and
// later steps stay on 40. The column must stay below positions, because the kernels index with it
// unchecked.
std::int64_t columnOf(const Script& script, std::int64_t step) {
    return script.textStart + (script.moving ? std::min(step, script.textLength - 1) : 0);
}

// Both rows get their value on the same token: for token 5 the written elements are 5 and 8194 + 5
// = 8199.
std::shared_ptr<MLMultiArray> logitsFor(const Script& script, std::int64_t step) {
    auto logits = std::make_shared<MLMultiArray>(MLMultiArray::Shape{2, vocabulary}, MLMultiArrayDataType::float32);
    auto* values = static_cast<float*>(logits->dataPointer());
    const auto token = tokenOf(script, step);
    values[token] = script.value;
    values[vocabulary + token] = script.uncondValue;
    return logits;
}

// Copies the whole array, so the log does not depend on the lifetime of the call's inputs. The
// array must hold float32, as the type is not checked here.
std::vector<float> floatsOf(const MLMultiArray& array) {
    const auto* values = static_cast<const float*>(array.dataPointer());
    return {values, values + array.count()};
}

// Reads the raw 16 bits at a flat index, so the array must be float16, whatever the script says
// about the prefill's caches.
float halfAt(const MLMultiArray& array, std::int64_t index) {
    return platform::accelerate::halfToFloat(static_cast<const std::uint16_t*>(array.dataPointer())[index]);
}

// Caches whose element 0 of layer l is l + 1 (keys) or -(l + 1) (values), zero elsewhere.
std::shared_ptr<MLMultiArray> cache(const Script& script, float sign) {
    const auto type = script.halfCaches ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32;
    auto array = std::make_shared<MLMultiArray>(MLMultiArray::Shape{script.cacheLayers, 2, 16, positions, 64}, type);
    // setValue takes a flat index and a double, so one loop fills either element type. Layer 2
    // starts at element 4194304 and gets 3 for keys or -3 for values, which lets a reader tell
    // from the first element which layer was copied.
    for (std::int64_t layer = 0; layer < script.cacheLayers; ++layer)
        array->setValue(layer * layerElements, sign * static_cast<double>(layer + 1));
    return array;
}

// The returned kernel captures the script and the recorder by value, because it is called after
// this function has returned. It answers as step 0, and the embeddings affect nothing but the log.
Predict prefillKernel(const MLKindContext& context,
                      const std::function<void(const std::function<void(ChatterboxCalls&)>&)>& record) {
    const auto script = scriptOf(context.parameters());
    return [=](const MLKernelCall& call) -> MLKernelOutputs {
        const auto length = fakes::firstInteger(call.inputArray("input_len"));
        // The callback borrows the call and the length by reference, so the recorder has to run it
        // before the kernel returns.
        record([&](ChatterboxCalls& log) {
            log.prefillLengths.push_back(length);
            log.prefillEmbeds = floatsOf(call.inputArray("inputs_embeds"));
        });
        auto attention =
            std::make_shared<MLMultiArray>(MLMultiArray::Shape{3, 2, positions}, MLMultiArrayDataType::float32);
        auto* a = static_cast<float*>(attention->dataPointer());
        // The layout is head, row, column: head 1, row 1, column 34 is element 2048 + 1024 + 34 =
        // 3106. The heads and rows agree, so averaging over them still peaks at the same column.
        for (std::int64_t head = 0; head < 3; ++head) {
            for (std::int64_t row = 0; row < 2; ++row)
                a[head * 2 * positions + row * positions + columnOf(script, 0)] = 1.0f;
        }
        return {{"logits", MLFeatureValue(logitsFor(script, 0))},
                {"align_attn", MLFeatureValue(attention)},
                {"kv_k", MLFeatureValue(cache(script, 1))},
                {"kv_v", MLFeatureValue(cache(script, -1))}};
    };
}

// Works out its step from cur_len alone and counts no calls, so a repeated length gets the same
// answer. The script's prefillLength therefore has to equal the cur_len of the first decode call.
Predict decodeKernel(const MLKindContext& context,
                     const std::function<void(const std::function<void(ChatterboxCalls&)>&)>& record) {
    const auto script = scriptOf(context.parameters());
    return [=](const MLKernelCall& call) -> MLKernelOutputs {
        const auto length = fakes::firstInteger(call.inputArray("cur_len"));
        record([&](ChatterboxCalls& log) {
            // A length that does not grow marks a new run: after 42, 43, 44, another 42 captures
            // the state again. The test must come before the push_back, or the new length would be
            // compared with itself and every call would look like a first one.
            if (log.decodeLengths.empty() || length <= log.decodeLengths.back()) {
                // If the caller copied 30-layer prefill caches into the states layer by layer,
                // these are 1, 30 and -30. A wrong layer order or swapped keys and values would
                // show here.
                log.seededKeys = {halfAt(call.stateBuffer("kv_k_0"), 0), halfAt(call.stateBuffer("kv_k_29"), 0),
                                  halfAt(call.stateBuffer("kv_v_29"), 0)};
            }
            log.decodeLengths.push_back(length);
            log.stepEmbeds = floatsOf(call.inputArray("inputs_embeds"));
        });
        // Step 0 belongs to the prefill, so the first decode is step 1: with prefillLength 42,
        // cur_len 42 gives 1 and cur_len 45 gives 4.
        const auto step = length - script.prefillLength + 1;
        auto attention =
            std::make_shared<MLMultiArray>(MLMultiArray::Shape{3, positions}, MLMultiArrayDataType::float32);
        auto* a = static_cast<float*>(attention->dataPointer());
        // One row per head here, without the prefill's middle dimension of two, so the stride
        // between heads is positions alone.
        for (std::int64_t head = 0; head < 3; ++head)
            a[head * positions + columnOf(script, step)] = 1.0f;
        return {{"logits", MLFeatureValue(logitsFor(script, step))}, {"align_attn", MLFeatureValue(attention)}};
    };
}

// Returns a mel that depends on none of the inputs. A call replaces the entries of the one before,
// so the log holds the last flow call only.
Predict flowKernel(const MLKindContext& context,
                   const std::function<void(const std::function<void(ChatterboxCalls&)>&)>& record) {
    const auto script = scriptOf(context.parameters());
    return [=](const MLKernelCall& call) -> MLKernelOutputs {
        record([&](ChatterboxCalls& log) {
            const auto& tokens = call.inputArray("tokens");
            const auto* ids = static_cast<const std::int32_t*>(tokens.dataPointer());
            log.flowTokens.assign(ids, ids + tokens.count());
            log.flowTokenLength = fakes::firstInteger(call.inputArray("token_len"));
            log.flowPromptLength = fakes::firstInteger(call.inputArray("prompt_len"));
            log.flowPromptFeat = floatsOf(call.inputArray("prompt_feat"));
            log.flowEmbedding = floatsOf(call.inputArray("embedding"));
            log.z = floatsOf(call.inputArray("z"));
        });
        // Element [c, f] is f + c / 100, so the vocoder's copy can be read back.
        auto mel =
            std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, 80, script.melFrames}, MLMultiArrayDataType::float32);
        auto* values = static_cast<float*>(mel->dataPointer());
        // Channels are the outer dimension: channel 5, frame 12 lies at 5 * melFrames + 12 and
        // holds 12.05.
        for (std::int64_t c = 0; c < 80; ++c) {
            for (std::int64_t f = 0; f < script.melFrames; ++f)
                values[c * script.melFrames + f] = static_cast<float>(f) + static_cast<float>(c) / 100.0f;
        }
        return {{"mel", MLFeatureValue(mel)}};
    };
}

// Answers with samples of 1 whose number comes from the script and not from the mel, so whatever
// the caller does to level or length afterwards can be read off directly.
Predict vocoderKernel(const MLKindContext& context,
                      const std::function<void(const std::function<void(ChatterboxCalls&)>&)>& record) {
    const auto script = scriptOf(context.parameters());
    return [=](const MLKernelCall& call) -> MLKernelOutputs {
        record([&](ChatterboxCalls& log) {
            log.vocoderMel = floatsOf(call.inputArray("mel"));
            log.phases = floatsOf(call.inputArray("phase_vec"));
            log.noise = floatsOf(call.inputArray("noise"));
        });
        auto audio =
            std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, script.audioSamples}, MLMultiArrayDataType::float32);
        std::fill_n(static_cast<float*>(audio->dataPointer()), script.audioSamples, 1.0f);
        return {{"audio", MLFeatureValue(audio)}};
    };
}

using Record = std::function<void(const std::function<void(ChatterboxCalls&)>&)>;
constexpr std::int64_t nanoVocabulary = 6563;
// One Nano layer, 12 * 1536 * 64 values, which is the stride between layers in nanoCache.
constexpr std::int64_t nanoLayerElements = 1179648;

// There is a single row, so the script's uncondValue has no effect on the Nano models. Tokens have
// to stay below 6563 here.
std::shared_ptr<MLMultiArray> nanoLogits(const Script& script, std::int64_t step) {
    auto logits = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, nanoVocabulary}, MLMultiArrayDataType::float32);
    static_cast<float*>(logits->dataPointer())[tokenOf(script, step)] = script.value;
    return logits;
}

// Fixed at 12 float16 layers; the script's halfCaches and cacheLayers are not consulted.
std::shared_ptr<MLMultiArray> nanoCache(float sign) {
    auto array = std::make_shared<MLMultiArray>(MLMultiArray::Shape{12, 12, 1536, 64}, MLMultiArrayDataType::float16);
    for (std::int64_t layer = 0; layer < 12; ++layer)
        array->setValue(layer * nanoLayerElements, sign * static_cast<double>(layer + 1));
    return array;
}

Predict nanoPrefillKernel(const MLKindContext& context, const Record& record) {
    const auto script = scriptOf(context.parameters());
    return [=](const MLKernelCall& call) -> MLKernelOutputs {
        record([&](ChatterboxCalls& log) {
            log.prefillLengths.push_back(fakes::firstInteger(call.inputArray("input_len")));
            log.prefillEmbeds = floatsOf(call.inputArray("inputs_embeds"));
        });
        return {{"logits", MLFeatureValue(nanoLogits(script, 0))},
                {"kv_k", MLFeatureValue(nanoCache(1))},
                {"kv_v", MLFeatureValue(nanoCache(-1))}};
    };
}

// Uses the step numbering and the new-run test of decodeKernel, but returns no attention.
Predict nanoDecodeKernel(const MLKindContext& context, const Record& record) {
    const auto script = scriptOf(context.parameters());
    return [=](const MLKernelCall& call) -> MLKernelOutputs {
        const auto length = fakes::firstInteger(call.inputArray("cur_len"));
        record([&](ChatterboxCalls& log) {
            if (log.decodeLengths.empty() || length <= log.decodeLengths.back()) {
                // Layer 11 is the last one, so states seeded from nanoCache give 1, 12 and -12.
                log.seededKeys = {halfAt(call.stateBuffer("kv_k_0"), 0), halfAt(call.stateBuffer("kv_k_11"), 0),
                                  halfAt(call.stateBuffer("kv_v_11"), 0)};
            }
            log.decodeLengths.push_back(length);
            log.stepEmbeds = floatsOf(call.inputArray("inputs_embeds"));
        });
        return {{"logits", MLFeatureValue(nanoLogits(script, length - script.prefillLength + 1))}};
    };
}

// Takes the script by value because it overwrites the two output sizes, which makes the caller's
// melFrames and audioSamples irrelevant. A bucket of 500 tokens gives 1000 frames and 480000
// samples, one of 1000 gives 2000 and 960000.
void writeFlowAndVocoder(const std::filesystem::path& folder, Script script, std::int64_t tokenBucket,
                         const std::string& flowName, const std::string& vocoderName) {
    const auto frames = 2 * tokenBucket;
    script.melFrames = frames;
    script.audioSamples = frames * 480;
    // Dumped after the sizes are set, or the kernels would return arrays that disagree with the
    // shapes declared below.
    const auto parameters = jsonOf(script).dump();
    FakeModel("test.chatterbox.flow")
        .input("tokens", "int32", {1, tokenBucket})
        .input("token_len", "int32", {1})
        .input("prompt_len", "int32", {1})
        .input("prompt_feat", "float32", {1, frames, 80})
        .input("embedding", "float32", {1, 192})
        .input("z", "float32", {1, 80, frames})
        .output("mel", "float32", {1, 80, frames})
        .parameters(parameters)
        .writeCompiled(folder, flowName);
    FakeModel("test.chatterbox.vocoder")
        .input("mel", "float32", {1, 80, frames})
        .input("phase_vec", "float32", {1, 9, 1})
        .input("noise", "float32", {1, 9, frames * 480})
        .output("audio", "float32", {1, frames * 480})
        .parameters(parameters)
        .writeCompiled(folder, vocoderName);
}

} // namespace

void writeNanoModels(const std::filesystem::path& folder, const Script& script) {
    const auto parameters = jsonOf(script).dump();
    // Old bundles go first, so that nothing written for an earlier script stays behind. remove_all
    // does nothing where a folder does not exist.
    for (const char* name : {"T3Nano-Prefill-T512-M1536-fp16", "T3Nano-Decode-M1536-fp16-stateful",
                             "FlowMean-N500-fp16", "HiFT-T1000-fp16", "FlowMean-N1000-fp16", "HiFT-T2000-fp16"}) {
        std::filesystem::remove_all(folder / (std::string(name) + ".mlmodelc"));
    }
    FakeModel("test.nano.prefill")
        .input("inputs_embeds", "float32", {1, 512, 768})
        .input("input_len", "int32", {1})
        .output("logits", "float32", {1, nanoVocabulary})
        .output("kv_k", "float16", {12, 12, 1536, 64})
        .output("kv_v", "float16", {12, 12, 1536, 64})
        .parameters(parameters)
        .writeCompiled(folder, "T3Nano-Prefill-T512-M1536-fp16");
    FakeModel decode("test.nano.decode");
    decode.input("inputs_embeds", "float32", {1, 1, 768})
        .input("cur_len", "int32", {1})
        .output("logits", "float32", {1, nanoVocabulary})
        .parameters(parameters);
    // A state is one layer of the prefill's cache, its shape without the leading layer dimension.
    // The decode kernel looks these names up, so the numbering has to start at 0 and reach 11.
    for (int layer = 0; layer < 12; ++layer) {
        decode.state("kv_k_" + std::to_string(layer), "float16", {12, 1536, 64});
        decode.state("kv_v_" + std::to_string(layer), "float16", {12, 1536, 64});
    }
    decode.writeCompiled(folder, "T3Nano-Decode-M1536-fp16-stateful");
    writeFlowAndVocoder(folder, script, 500, "FlowMean-N500-fp16", "HiFT-T1000-fp16");
    writeFlowAndVocoder(folder, script, 1000, "FlowMean-N1000-fp16", "HiFT-T2000-fp16");
}

// Each lambda is a factory that gets a model's context and returns its kernel. The Nano and
// multilingual kinds write to the same log fields, so a test that runs both finds their lengths in
// the same lists.
ChatterboxKinds::ChatterboxKinds() {
    const auto record = recorder();
    add("test.chatterbox.prefill", [record](const MLKindContext& c) { return prefillKernel(c, record); });
    add("test.chatterbox.decode", [record](const MLKindContext& c) { return decodeKernel(c, record); });
    add("test.chatterbox.flow", [record](const MLKindContext& c) { return flowKernel(c, record); });
    add("test.chatterbox.vocoder", [record](const MLKindContext& c) { return vocoderKernel(c, record); });
    add("test.nano.prefill", [record](const MLKindContext& c) { return nanoPrefillKernel(c, record); });
    add("test.nano.decode", [record](const MLKindContext& c) { return nanoDecodeKernel(c, record); });
}

// Here melFrames and audioSamples change only the outputs, while the inputs stay at 1000 frames
// and 480000 samples, so a script can describe models whose output size does not fit.
void writeModels(const std::filesystem::path& folder, const Script& script) {
    const auto parameters = jsonOf(script).dump();
    // Has to make the same choice as cache(), or the declared type would differ from the array the
    // prefill returns.
    const auto cacheType = script.halfCaches ? "float16" : "float32";
    for (const char* name :
         {"T3-Prefill-T256-M1024-fp16", "T3-Decode-M1024-fp16-stateful", "Flow-N500-fp16", "HiFT-T1000-fp16"}) {
        std::filesystem::remove_all(folder / (std::string(name) + ".mlmodelc"));
    }
    FakeModel("test.chatterbox.prefill")
        .input("inputs_embeds", "float32", {2, 256, 1024})
        .input("input_len", "int32", {1})
        .output("logits", "float32", {2, vocabulary})
        .output("align_attn", "float32", {3, 2, positions})
        .output("kv_k", cacheType, {script.cacheLayers, 2, 16, positions, 64})
        .output("kv_v", cacheType, {script.cacheLayers, 2, 16, positions, 64})
        .parameters(parameters)
        .writeCompiled(folder, "T3-Prefill-T256-M1024-fp16");
    FakeModel decode("test.chatterbox.decode");
    decode.input("inputs_embeds", "float32", {2, 1, 1024})
        .input("cur_len", "int32", {1})
        .output("logits", "float32", {2, vocabulary})
        .output("align_attn", "float32", {3, positions})
        .parameters(parameters);
    // The states stay at 30 float16 layers whatever cacheLayers and halfCaches say; those fields
    // alter the prefill's side only.
    for (int layer = 0; layer < 30; ++layer) {
        decode.state("kv_k_" + std::to_string(layer), "float16", {2, 16, positions, 64});
        decode.state("kv_v_" + std::to_string(layer), "float16", {2, 16, positions, 64});
    }
    decode.writeCompiled(folder, "T3-Decode-M1024-fp16-stateful");
    FakeModel("test.chatterbox.flow")
        .input("tokens", "int32", {1, 500})
        .input("token_len", "int32", {1})
        .input("prompt_len", "int32", {1})
        .input("prompt_feat", "float32", {1, 1000, 80})
        .input("embedding", "float32", {1, 192})
        .input("z", "float32", {1, 80, 1000})
        .output("mel", "float32", {1, 80, script.melFrames})
        .parameters(parameters)
        .writeCompiled(folder, "Flow-N500-fp16");
    FakeModel("test.chatterbox.vocoder")
        .input("mel", "float32", {1, 80, 1000})
        .input("phase_vec", "float32", {1, 9, 1})
        .input("noise", "float32", {1, 9, 480000})
        .output("audio", "float32", {1, script.audioSamples})
        .parameters(parameters)
        .writeCompiled(folder, "HiFT-T1000-fp16");
}

} // namespace testsupport::chatterbox
