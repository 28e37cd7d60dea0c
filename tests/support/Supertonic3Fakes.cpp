/*
 * Writes a model repository whose bundles all use one registered kind, and computes their
 * predictions with simple formulas. Each bundle carries JSON parameters: "role" picks the formula
 * in compute(), and "key" is the name under which the call is logged. writeRepository() registers
 * the kind and writes the bundles, configuration, indexer and voice styles. When a model runs, its
 * kernel records the call and then computes the outputs. CallLog reads the same process-wide
 * recorder, so calls from all loaded models gather there until reset().
 */
#include "tests/support/Supertonic3Fakes.hpp"

#include "platform/core/Json.hpp"
#include "platform/coreml/MLFeatureValue.hpp"
#include "platform/coreml/MLKernelCall.hpp"
#include "platform/coreml/MLKindContext.hpp"
#include "tests/support/FakeCallRecorder.hpp"
#include "tests/support/FakeKindSupport.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <mutex>

namespace testsupport::supertonic3 {
namespace {

using platform::Json;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLKernelCall;
using platform::coreml::MLKernelOutputs;
using platform::coreml::MLKindContext;
using platform::coreml::MLMultiArray;
using DataType = platform::coreml::MLMultiArrayDataType;

fakes::FakeCallRecorder& recorder() {
    static fakes::FakeCallRecorder instance;
    return instance;
}

std::shared_ptr<MLMultiArray> array(MLMultiArray::Shape shape, const std::function<double(std::int64_t)>& value) {
    return fakes::filledArray(std::move(shape), DataType::float32, value);
}

MLKernelOutputs compute(const Json& p, const MLKernelCall& call) {
    MLKernelOutputs out;
    const auto role = p.at("role").get<std::string>();
    // JSON has no NaN, so a flag in the parameters asks for it and the value is made here.
    if (role == "duration") {
        const double seconds =
            p.at("nanDuration").get<bool>() ? std::numeric_limits<double>::quiet_NaN() : p.at("duration").get<double>();
        out.emplace("duration", MLFeatureValue(array({1}, [=](std::int64_t) { return seconds; })));
    } else if (role == "text_encoder") {
        out.emplace("text_emb", MLFeatureValue(array({1, 256, 128}, [](std::int64_t) { return 0.0; })));
    } else if (role == "vector_estimator") {
        // Halving keeps the shape and makes steps countable: if each result feeds the next call, a
        // value of 1 is 0.125 after three.
        const auto& noisy = call.inputArray("noisy_latent");
        out.emplace("denoised_latent",
                    MLFeatureValue(array(noisy.shape(), [&](std::int64_t i) { return noisy.value(i) / 2; })));
    } else {
        // Any other role acts as the vocoder. Each latent frame becomes 3072 samples that repeat
        // its channel 0, so samples 0 to 3071 show frame 0 and sample 3072 begins frame 1.
        const auto& latent = call.inputArray("latent");
        const auto frames = latent.shape()[2];
        out.emplace("wav", MLFeatureValue(array({1, 3072 * frames}, [&](std::int64_t i) {
                        return latent.value({0, 0, i / 3072});
                    })));
    }
    return out;
}

void registerKinds() {
    static std::once_flag once;
    // Repositories may be written many times in one process, but the kind is registered once. The
    // kernel keeps its own copy of the parameters, and it records before computing, so a call
    // whose computation throws is still logged.
    std::call_once(once, [] {
        fakes::registerKinds({{"supertonic3.fake", [](const MLKindContext& context) {
                                   return [parameters = context.parameters()](const MLKernelCall& call) {
                                       recorder().record(parameters.at("key").get<std::string>(), call);
                                       return compute(parameters, call);
                                   };
                               }}});
    });
}

FakeModel model(const FakeOptions& options, const std::string& role, const std::string& key) {
    FakeModel fake("supertonic3.fake");
    fake.parameters(
        Json{{"role", role}, {"key", key}, {"duration", options.duration}, {"nanDuration", options.nanDuration}}
            .dump());
    return fake;
}

// A length of -1 leaves the latent axis flexible, and a positive one fixes it. The noisy latent,
// its mask and the output must share it; the text axis stays at 128.
void writeEstimator(const FakeOptions& options, const std::filesystem::path& folder, const std::string& name,
                    std::int64_t length, const std::string& key) {
    model(options, "vector_estimator", key)
        .input("noisy_latent", "float32", {1, 144, length})
        .input("text_emb", "float32", {1, 256, 128})
        .input("style_ttl", "float32", {1, 50, 256})
        .input("latent_mask", "float32", {1, 1, length})
        .input("text_mask", "float32", {1, 1, 128})
        .input("current_step", "float32", {1})
        .input("total_step", "float32", {1})
        .output("denoised_latent", "float32", {1, 144, length})
        .writeCompiled(folder, name);
}

} // namespace

void CallLog::reset() { recorder().reset(); }
std::vector<std::string> CallLog::calls() { return recorder().calls(); }
SeenInput CallLog::input(const std::string& call, const std::string& name) { return recorder().input(call, name); }

void writeRepository(const std::filesystem::path& root, const FakeOptions& options, const std::string& configJson) {
    registerKinds();
    model(options, "duration", "duration")
        .input("text_ids", "int32", {1, 128})
        .input("text_mask", "float32", {1, 1, 128})
        .input("style_dp", "float32", {1, 8, 16})
        .output("duration", "float32", {1})
        .writeCompiled(root, "DurationPredictor");
    model(options, "text_encoder", "text_encoder")
        .input("text_ids", "int32", {1, 128})
        .input("text_mask", "float32", {1, 1, 128})
        .input("style_ttl", "float32", {1, 50, 256})
        .output("text_emb", "float32", {1, 256, 128})
        .writeCompiled(root, "TextEncoder");
    model(options, "vocoder", "vocoder")
        .input("latent", "float32", {1, 144, -1})
        .output("wav", "float32", {1, -1})
        .writeCompiled(root, "Vocoder");
    writeEstimator(options, root, "VectorEstimator", -1, "vector_estimator");
    const auto variants = root / "VectorEstimatorVariants";
    // Each suffix gets one flexible estimator and three of fixed length, 12 bundles in all, with
    // names such as "VectorEstimator_L128_int8". The logged key holds the bucket but not the
    // suffix, so the log cannot tell "int8" from "int4".
    for (const std::string q : {"int8", "int6", "int4"}) {
        writeEstimator(options, variants, "VectorEstimator_" + q, -1, "vector_estimator");
        for (const std::int64_t bucket : {128, 256, 512}) {
            const auto size = std::to_string(bucket);
            auto name = "VectorEstimator_L" + size;
            name += "_";
            name += q;
            writeEstimator(options, variants, name, bucket, "vector_estimator_L" + size);
        }
    }
    if (!configJson.empty()) fakes::writeText(root / "tts.json", configJson);
    Json indexer = Json::array();
    // Entry i holds 1000 + i, so a value reveals its position: entry 65 is 1065.
    for (int i = 0; i < 400; ++i)
        indexer.push_back(1000 + i);
    fakes::writeText(root / "unicode_indexer.json", indexer.dump());
    fakes::writeText(root / "voice_styles" / "M1.json", voiceStyleJson());
    // These dimensions equal the style_ttl and style_dp inputs declared above.
    fakes::writeText(root / "voice_styles" / "F2.json", voiceStyleJson({1, 50, 256}, {1, 8, 16}, 0.5f));
}

// Builds both style components with every value equal to fill. Other dimensions, or withType
// false, give a file that departs from the usual layout.
std::string voiceStyleJson(const std::vector<std::int64_t>& ttlDims, const std::vector<std::int64_t>& dpDims,
                           float fill, bool withType) {
    const auto component = [&](const std::vector<std::int64_t>& dims) {
        Json data = Json::array();
        // Dimensions {1, 8, 16} give one batch of 8 rows with 16 values each. A list that does not
        // have three entries gives a single value, while "dims" still reports the list as passed.
        const auto rows = dims.size() == 3 ? dims[1] : 1;
        const auto columns = dims.size() == 3 ? dims[2] : 1;
        Json batch = Json::array();
        for (std::int64_t r = 0; r < rows; ++r)
            batch.push_back(std::vector<float>(static_cast<std::size_t>(columns), fill));
        data.push_back(batch);
        Json out{{"data", data}, {"dims", dims}};
        if (withType) out["type"] = "float32";
        return out;
    };
    return Json{{"style_ttl", component(ttlDims)}, {"style_dp", component(dpDims)}}.dump();
}

} // namespace testsupport::supertonic3
