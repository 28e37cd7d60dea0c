/*
 * Stands in for the speech models with one registered kind whose JSON parameters choose the role
 * and script the results. writeVariant registers the kind and writes the model bundles with the
 * options baked into their parameters. When such a model runs, its handler records the call in one
 * process-wide recorder and then computes the outputs. CallLog reads that same recorder, so tests
 * sharing a process should reset it between cases.
 */
#include "tests/support/TessaryFakes.hpp"

#include "platform/core/Json.hpp"
#include "platform/coreml/MLFeatureValue.hpp"
#include "platform/coreml/MLKernelCall.hpp"
#include "platform/coreml/MLKindContext.hpp"
#include "tests/support/FakeCallRecorder.hpp"
#include "tests/support/FakeKindSupport.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <mutex>

namespace testsupport::tessary {
namespace {

using platform::Json;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLKernelCall;
using platform::coreml::MLKernelOutputs;
using platform::coreml::MLKindContext;
using platform::coreml::MLMultiArray;
using Shape = MLMultiArray::Shape;

// Created at the first use and shared by the kind's handler and CallLog. The name "z_p" given here
// is the input whose history latents() asks for.
fakes::FakeCallRecorder& recorder() {
    static fakes::FakeCallRecorder instance({"z_p"});
    return instance;
}

// A name other than the first three gives float32 without an error, so a misspelt dataType goes
// unnoticed here.
platform::coreml::MLMultiArrayDataType typeNamed(const std::string& name) {
    using DataType = platform::coreml::MLMultiArrayDataType;
    if (name == "float16") return DataType::float16;
    if (name == "float64") return DataType::float64;
    if (name == "int32") return DataType::int32;
    return DataType::float32;
}

std::shared_ptr<MLMultiArray> array(Shape shape, const std::string& type,
                                    const std::function<double(std::int64_t)>& value) {
    return fakes::filledArray(std::move(shape), typeNamed(type), value);
}

// Computes one call from the parameters p alone, with no state between calls. A role other than
// "encoder" is played as the synthesizer. Neither branch reads its mask input, so padding slots
// and frames are computed like the rest.
MLKernelOutputs compute(const Json& p, const MLKernelCall& call) {
    MLKernelOutputs out;
    const auto channels = p.at("channels").get<std::int64_t>();
    if (p.at("role") == "encoder") {
        const auto& tokens = call.inputArray("tokens");
        const auto type = p.at("dataType").get<std::string>();
        const auto priors = p.at("priorValues").get<std::int64_t>();
        // A count of 0 or more replaces the whole shape by a single row, so a test can produce
        // outputs of an unexpected size: 100 gives [1, 1, 100] in place of [1, C, 512].
        const auto priorShape = priors < 0 ? Shape{1, channels, 512} : Shape{1, 1, priors};
        const auto logwCount = p.at("logwValues").get<std::int64_t>();
        const auto logwShape = logwCount < 0 ? Shape{1, 1, 512} : Shape{1, 1, logwCount};
        std::map<std::int32_t, double> script;
        // JSON object keys are strings, so the token ids that model() wrote with to_string are
        // parsed back here.
        for (const auto& [id, value] : p.at("logw").items())
            script[std::stoi(id)] = value.get<double>();
        out.emplace("m_p", MLFeatureValue(array(priorShape, type, [&](std::int64_t i) {
                        // The flat index runs slot by slot within a channel: i = 1029 is channel
                        // 2, slot 5, and gives the token in slot 5 plus 0.002.
                        const std::int64_t channel = i / 512;
                        return tokens.value(i % 512) + static_cast<double>(channel) / 1000.0;
                    })));
        out.emplace("logs_p", MLFeatureValue(array(priorShape, type, [](std::int64_t) { return 0.0; })));
        out.emplace("logw", MLFeatureValue(array(logwShape, type, [&](std::int64_t i) {
                        // The script is looked up by token id and not by position, so a repeated
                        // token gets the same duration in each of its slots.
                        const auto found = script.find(static_cast<std::int32_t>(tokens.value(i % 512)));
                        return found == script.end() ? std::log(1.5) : found->second;
                    })));
    } else {
        const auto& z = call.inputArray("z_p");
        // The bucket comes from the input's own shape, so one branch serves the synthesizers of
        // all sizes.
        const auto bucket = z.shape()[2];
        const auto samples = p.at("samples").get<std::int64_t>();
        const auto gain = p.at("gain").get<double>();
        const auto offset = p.at("offset").get<double>();
        const bool nanAudio = p.at("nanAudio").get<bool>();
        out.emplace("audio",
                    MLFeatureValue(array({1, samples < 0 ? bucket * 256 : samples}, "float32", [&](std::int64_t i) {
                        if (nanAudio) return std::numeric_limits<double>::quiet_NaN();
                        // The remainder keeps the frame index inside z_p when `samples` asks for
                        // more than bucket × 256: with bucket 256, sample 65536 falls on frame 256
                        // and reads frame 0 again.
                        return gain * z.value({0, 0, (i / 256) % bucket}) + offset;
                    })));
    }
    return out;
}

// Registers the kind once per process, however many variants are written. The handler holds its
// own copy of its model's parameters, so differently scripted models can be in use side by side.
// It records before it computes, so a call whose computation throws is still in the log.
void registerKinds() {
    static std::once_flag once;
    std::call_once(once, [] {
        fakes::registerKinds({{"tessary.fake", [](const MLKindContext& context) {
                                   return [parameters = context.parameters()](const MLKernelCall& call) {
                                       recorder().record(parameters.at("key").get<std::string>(), call);
                                       return compute(parameters, call);
                                   };
                               }}});
    });
}

// Packs the options into the JSON text that compute() reads back, so each key here must match a
// lookup there. Both roles get the full set, and each uses only its part. `key` is the name the
// call is recorded under.
FakeModel model(const FakeOptions& options, std::int64_t channels, const std::string& role, const std::string& key) {
    Json script = Json::object();
    for (const auto& [id, value] : options.logw)
        script[std::to_string(id)] = value;
    const Json parameters{{"role", role},
                          {"key", key},
                          {"channels", channels},
                          {"dataType", options.dataType},
                          {"priorValues", options.priorValues},
                          {"logwValues", options.logwValues},
                          {"samples", options.samples},
                          {"gain", options.gain},
                          {"offset", options.offset},
                          {"nanAudio", options.nanAudio},
                          {"logw", script}};
    FakeModel fake("tessary.fake");
    fake.parameters(parameters.dump());
    return fake;
}

} // namespace

void CallLog::reset() { recorder().reset(); }
std::vector<std::string> CallLog::calls() { return recorder().calls(); }
SeenInput CallLog::input(const std::string& call, const std::string& name) { return recorder().input(call, name); }
std::vector<SeenInput> CallLog::latents() { return recorder().history("z_p"); }

void writeVariant(const std::filesystem::path& folder, std::int64_t channels, const FakeOptions& options) {
    registerKinds();
    const std::string type = options.dataType;
    model(options, channels, "encoder", "encoder")
        .input("tokens", "int32", {1, 512})
        .input("x_mask", "float32", {1, 1, 512})
        .output("m_p", type, {-1, -1, -1})
        .output("logs_p", type, {-1, -1, -1})
        .output("logw", type, {-1, -1, -1})
        .writeCompiled(folder, "encoder");
    for (const std::int64_t bucket : {256, 384, 512, 640, 768, 896, 1024, 2048}) {
        // The recorder key has the bucket in it so that a test can tell which size was chosen:
        // "synthesizer512" in the log is the bundle "synthesizer_f512".
        model(options, channels, "synthesizer", "synthesizer" + std::to_string(bucket))
            .input("z_p", "float32", {1, channels, bucket})
            .input("y_mask", "float32", {1, 1, bucket})
            .output("audio", "float32", {1, -1})
            .writeCompiled(folder, "synthesizer_f" + std::to_string(bucket));
    }
}

void writeRepository(const std::filesystem::path& repoRoot, const FakeOptions& options) {
    writeVariant(repoRoot / "micro", 192, options);
    writeVariant(repoRoot / "nano", 128, options);
}

} // namespace testsupport::tessary
