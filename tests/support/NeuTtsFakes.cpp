/*
 * Serves the three NeuTTS models from a Script instead of from weights, and writes the bundles
 * that carry this Script. writeModels puts it as JSON into each bundle's parameters, and each kind
 * reads it back when its predict function is made. The prefill answers step 0, and each decode
 * call works out its step from "cur_len" and the Script's promptLength, so no counter is kept
 * between calls. What the kernels receive goes through one recorder into a NeuTtsCalls log.
 */
#include "tests/support/NeuTtsFakes.hpp"

#include "platform/accelerate/Float16.hpp"
#include "platform/core/Json.hpp"
#include "tests/support/FakeKindSupport.hpp"
#include "tests/support/FakeModels.hpp"
#include "tests/support/NeuTtsFixtures.hpp"

#include <cstdlib>

namespace testsupport::neutts {
namespace {

using platform::Json;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLKernelCall;
using platform::coreml::MLKernelOutputs;
using platform::coreml::MLKindContext;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Predict = platform::coreml::MLFunctionKind::Predict;
using Record = std::function<void(const std::function<void(NeuTtsCalls&)>&)>;

// The elements of one cache layer, 4 * 2048 * 128, so layer * layerElements is the flat index of
// that layer's first value.
constexpr std::int64_t layerElements = 1048576;

// The keys here must match those writeModels dumps: a key missing from the parameters silently
// gives the default, which repeats the one in Script.
Script scriptOf(const Json& p) {
    return {.tokens = p.value("tokens", std::vector<std::int64_t>{}),
            .promptLength = p.value("promptLength", std::int64_t{0}),
            .cacheLayers = p.value("cacheLayers", std::int64_t{28}),
            .audioType = p.value("audioType", std::string("float32")),
            .spreadOut = p.value("spreadOut", false)};
}

// `array` itself, or with `script.spreadOut` a copy whose strides are all twice the packed ones.
std::shared_ptr<MLMultiArray> laidOut(const Script& script, std::shared_ptr<MLMultiArray> array) {
    if (!script.spreadOut) return array;
    auto strides = MLMultiArray::packedStrides(array->shape());
    for (auto& stride : strides)
        stride *= 2;
    // With doubled strides the last element lies at index 2 * (count - 1), so 2 * count slots are
    // enough: logits of shape {1, 65640} get the strides {131280, 2} and end at index 131278 of
    // 131280. The size of a double covers float32 and float64 alike, and calloc leaves the gaps
    // between the elements zero.
    const auto bytes = static_cast<std::size_t>(2 * array->count()) * sizeof(double);
    // The storage comes from calloc, so the deleter must be free and not delete.
    auto spread = std::make_shared<MLMultiArray>(std::calloc(1, bytes), array->shape(), array->dataType(), strides,
                                                 [](void* storage) { std::free(storage); });
    spread->copyElements(*array);
    return spread;
}

// `step` must not be negative, since both writes index with it unchecked.
std::shared_ptr<MLMultiArray> logitsFor(const Script& script, std::int64_t step) {
    auto logits = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, vocabulary}, MLMultiArrayDataType::float32);
    auto* values = static_cast<float*>(logits->dataPointer());
    // Step 1003 marks token 103. This comes before the scripted token, so that one that is the
    // same speech token ends at 100 and not at 50.
    values[speech0 + step % 1000] = 50;
    if (step < static_cast<std::int64_t>(script.tokens.size()))
        values[script.tokens[static_cast<std::size_t>(step)]] = 100;
    return laidOut(script, logits);
}

// Marks the first value of each layer with its number from 1, positive for the keys and negative
// for the values: layer 27 starts with 28 in "kv_k" and with -28 in "kv_v". A layer copied to the
// wrong place, or keys taken for values, is then visible in the decode's states.
std::shared_ptr<MLMultiArray> cache(const Script& script, double sign) {
    auto array = std::make_shared<MLMultiArray>(MLMultiArray::Shape{script.cacheLayers, 4, 2048, 128},
                                                MLMultiArrayDataType::float32);
    for (std::int64_t layer = 0; layer < script.cacheLayers; ++layer)
        array->setValue(layer * layerElements, sign * static_cast<double>(layer + 1));
    return array;
}

// Reads the first 16 bits as a half without looking at the array's type, so it is for float16
// arrays. The marks up to 28 are exact in half precision and can be compared for equality.
float halfAt(const MLMultiArray& array) {
    return platform::accelerate::halfToFloat(*static_cast<const std::uint16_t*>(array.dataPointer()));
}

} // namespace

// The predict functions outlive the factory call that makes them, so they capture the script and
// the recorder by value.
NeuTtsKinds::NeuTtsKinds() {
    const auto record = recorder();
    add("test.neutts.prefill", [record](const MLKindContext& context) -> Predict {
        const auto script = scriptOf(context.parameters());
        return [=](const MLKernelCall& call) -> MLKernelOutputs {
            record([&](NeuTtsCalls& log) {
                const auto& ids = call.inputArray("input_ids");
                const auto* values = static_cast<const std::int32_t*>(ids.dataPointer());
                // A later prefill replaces the recorded prompt, whereas the decode lengths below
                // accumulate over the calls.
                log.prefillIds.assign(values, values + ids.count());
                log.prefillLength = fakes::firstInteger(call.inputArray("input_len"));
            });
            // The caches stay packed even when the script spreads the logits out.
            return {{"logits_last", MLFeatureValue(logitsFor(script, 0))},
                    {"kv_k", MLFeatureValue(cache(script, 1))},
                    {"kv_v", MLFeatureValue(cache(script, -1))}};
        };
    });
    add("test.neutts.decode", [record](const MLKindContext& context) -> Predict {
        const auto script = scriptOf(context.parameters());
        return [=](const MLKernelCall& call) -> MLKernelOutputs {
            const auto length = fakes::firstInteger(call.inputArray("cur_len"));
            record([&](NeuTtsCalls& log) {
                // The states are sampled before the length is appended, because the empty list is
                // what marks the first decode. With 28 layers seeded correctly this gives 1, 28
                // and -28.
                if (log.decodeLengths.empty()) {
                    log.seeded = {halfAt(call.stateBuffer("kv_k_0")), halfAt(call.stateBuffer("kv_k_27")),
                                  halfAt(call.stateBuffer("kv_v_27"))};
                }
                log.decodeLengths.push_back(length);
            });
            // The prefill has used step 0, so the first decode is step 1: with a promptLength of
            // 12, a "cur_len" of 12 gives step 1 and 13 gives step 2.
            return {{"logits", MLFeatureValue(logitsFor(script, length - script.promptLength + 1))}};
        };
    });
    add("test.neutts.codec", [record](const MLKindContext& context) -> Predict {
        const auto script = scriptOf(context.parameters());
        return [=](const MLKernelCall& call) -> MLKernelOutputs {
            const auto& codes = call.inputArray("codes");
            const auto* values = static_cast<const std::int32_t*>(codes.dataPointer());
            record([&](NeuTtsCalls& log) { log.codecCodes.assign(values, values + codes.count()); });
            const auto type =
                script.audioType == "float64" ? MLMultiArrayDataType::float64 : MLMultiArrayDataType::float32;
            auto audio = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, codes.count() * 480}, type);
            for (std::int64_t i = 0; i < audio->count(); ++i) {
                // Each code fills 480 samples with code / 65536: samples 960 to 1439 belong to the
                // third code, and a code of 32768 gives 0.5. The samples thus tell which code they
                // came from and in what order the codes arrived.
                const std::int64_t code = i / 480;
                audio->setValue(i, static_cast<double>(values[code]) / 65536.0);
            }
            return {{"audio", MLFeatureValue(laidOut(script, audio))}};
        };
    });
}

void writeModels(const std::filesystem::path& folder, const Script& script) {
    const Json parameters = {{"tokens", script.tokens},
                             {"promptLength", script.promptLength},
                             {"cacheLayers", script.cacheLayers},
                             {"audioType", script.audioType},
                             {"spreadOut", script.spreadOut}};
    // Earlier bundles of these names go first, so nothing written for another script is left
    // inside them.
    for (const char* name : {"LM-Prefill-T768-M2048-fp16", "LM-Decode-M2048-fp16-stateful", "NeuCodec-Decoder-fp16"})
        std::filesystem::remove_all(folder / (std::string(name) + ".mlmodelc"));
    FakeModel("test.neutts.prefill")
        .input("input_ids", "int32", {1, 768})
        .input("input_len", "int32", {1})
        .output("logits_last", "float32", {1, vocabulary})
        .output("kv_k", "float32", {script.cacheLayers, 4, 2048, 128})
        .output("kv_v", "float32", {script.cacheLayers, 4, 2048, 128})
        .parameters(parameters.dump())
        .writeCompiled(folder, "LM-Prefill-T768-M2048-fp16");
    FakeModel decode("test.neutts.decode");
    decode.input("input_ids", "int32", {1, 1})
        .input("cur_len", "int32", {1})
        .output("logits", "float32", {1, vocabulary})
        .parameters(parameters.dump());
    // The decode declares 28 pairs of states whatever script.cacheLayers says, so another value
    // there makes the prefill's caches disagree with these states.
    for (int layer = 0; layer < 28; ++layer) {
        decode.state("kv_k_" + std::to_string(layer), "float16", {4, 2048, 128});
        decode.state("kv_v_" + std::to_string(layer), "float16", {4, 2048, 128});
    }
    decode.writeCompiled(folder, "LM-Decode-M2048-fp16-stateful");
    FakeModel("test.neutts.codec")
        .input("codes", "int32", {1, -1})
        .output("audio", script.audioType, {1, -1})
        .parameters(parameters.dump())
        .writeCompiled(folder, "NeuCodec-Decoder-fp16");
}

// The tokenizer and the speakers don't depend on the script, so writeModels alone is enough to
// change it in an existing folder.
void writeRepository(const std::filesystem::path& folder, const Script& script) {
    writeModels(folder, script);
    fakes::writeText(folder / "tokenizer.json", tokenizerJson());
    for (const char* speaker : {"emily", "paul", "sophie", "steven"})
        fakes::writeText(folder / "samples" / (std::string(speaker) + ".json"),
                         R"({"codes": [1, 2, 3], "text": "hi"})");
}

} // namespace testsupport::neutts
