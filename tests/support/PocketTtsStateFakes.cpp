/*
 * Fakes a stateful model with cheap arithmetic whose outputs reveal what its caches contain.
 * `writeStateModel` writes a bundle whose parameters steer the fake, `loadStateModels` opens its
 * two functions, and the kind registered here runs them. Each call is logged first, then writes
 * its position into the state buffers and logs that write. Prefill fills positions, and generate
 * sums the ones before its own, so a lost, shifted or swapped cache row shows up in the latents.
 */
#include "tests/support/PocketTtsStateFakes.hpp"

#include "platform/core/Json.hpp"
#include "platform/coreml/MLFeatureValue.hpp"
#include "platform/coreml/MLKernelCall.hpp"
#include "platform/coreml/MLKindContext.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "tests/support/FakeKindSupport.hpp"
#include "tests/support/FakeModels.hpp"

#include <atomic>

namespace testsupport::pocket {
namespace {

using platform::Json;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLKernelCall;
using platform::coreml::MLKernelOutputs;
using platform::coreml::MLKindContext;
using platform::coreml::MLMultiArray;
using DataType = platform::coreml::MLMultiArrayDataType;

constexpr std::int64_t width = 1024;      // values of one position
constexpr std::int64_t lastColumn = 1023; // the value element the fake reads and writes

// Copies every array input as floats, whatever its size; an input that is no array leaves only its
// name.
FakeCall recordedCall(const std::string& function, const MLKernelCall& call) {
    FakeCall seen{function, {}, {}};
    for (const auto& [name, value] : call.inputs()) {
        seen.inputNames.insert(name);
        if (const auto& array = value.multiArrayValue()) {
            std::vector<float> values;
            values.reserve(static_cast<std::size_t>(array->count()));
            for (std::int64_t index = 0; index < array->count(); ++index)
                values.push_back(static_cast<float>(array->value(index)));
            seen.values.emplace(name, std::move(values));
        }
    }
    return seen;
}

// Returns a reference to the state buffer itself, so what one call sets is there for later calls
// on the same state.
MLMultiArray& keys(const MLKernelCall& call, int layer) { return call.stateBuffer("k_cache" + std::to_string(layer)); }
MLMultiArray& values(const MLKernelCall& call, int layer) {
    return call.stateBuffer("v_cache" + std::to_string(layer));
}

std::int64_t positionOf(const MLKernelCall& call) { return fakes::firstInteger(call.inputArray("position")); }

MLKernelOutputs prefill(const Json& p, const MLKernelCall& call, const std::function<void(StateWrite)>& wrote) {
    const auto& conditioning = call.inputArray("conditioning");
    const auto rows = fakes::firstInteger(call.inputArray("valid_len"));
    const auto position = positionOf(call);
    for (int layer = 0; layer < p.at("layers").get<int>(); ++layer) {
        // Rows beyond position 511 are dropped, yet the log and the reported position still count
        // them. With position 500 and 20 valid rows, 12 are written while the log says 20 rows and
        // the report is 520, plus any shift.
        for (std::int64_t row = 0; row < rows && position + row < 512; ++row) {
            keys(call, layer).setValue((position + row) * width, conditioning.value(row * width));
            values(call, layer)
                .setValue((position + row) * width + lastColumn, conditioning.value(row * width + lastColumn));
        }
    }
    wrote({"prefill", position, rows});
    MLKernelOutputs out;
    if (p.at("newPosition").get<bool>()) {
        const double reported = static_cast<double>(position + rows) + p.at("newPositionShift").get<double>();
        out.emplace("new_position",
                    MLFeatureValue(fakes::filledArray({1}, DataType::float32, [&](std::int64_t) { return reported; })));
    }
    return out;
}

// The weight layer + 1 keeps layers apart: with keys 1 and 2 in layers 0 and 1 and zero values,
// the sum is 1 + 4 = 5, and swapped it is 2 + 2 = 4. With `below` at 0 the sum is 0.
double stateSum(const Json& p, const MLKernelCall& call, std::int64_t below) {
    double sum = 0;
    for (int layer = 0; layer < p.at("layers").get<int>(); ++layer) {
        for (std::int64_t position = 0; position < below; ++position) {
            sum += (layer + 1) * (keys(call, layer).value(position * width) +
                                  values(call, layer).value(position * width + lastColumn));
        }
    }
    return sum;
}

// Lets a bundle leave an output out: what is not listed is not produced either.
bool declares(const Json& p, const std::string& output) {
    for (const auto& name : p.at("outputs"))
        if (name.get<std::string>() == output) return true;
    return false;
}

MLKernelOutputs generate(const Json& p, const MLKernelCall& call, int callNumber,
                         const std::function<void(StateWrite)>& wrote) {
    const auto position = positionOf(call);
    const double first = call.inputArray("sequence").value(0);
    // Only the key element is set; the value element keeps what it had. There is no bound check as
    // in prefill, so the position must be below 512.
    for (int layer = 0; layer < p.at("layers").get<int>(); ++layer)
        keys(call, layer).setValue(position * width, first);
    wrote({"generate", position, 1});
    // Stops short of the position just written, so this step's input first shows in the latents of
    // a later step.
    const double shift = stateSum(p, call, position) + p.at("latentShift").get<double>();
    const auto& noise = call.inputArray("latent_init");
    MLKernelOutputs out;
    if (declares(p, "latent_final")) {
        out.emplace("latent_final", MLFeatureValue(fakes::filledArray({1, 32}, DataType::float32, [&](std::int64_t i) {
                        return noise.value(i) + shift;
                    })));
    }
    if (declares(p, "is_eos")) {
        const auto& script = p.at("eosScript");
        // Calls count from 0: a script of 3 logits serves calls 0 to 2, and call 3 onward gets
        // -10, a logit that does not end speech.
        const double logit = callNumber < static_cast<int>(script.size()) ? script.at(callNumber).get<double>() : -10;
        out.emplace("is_eos",
                    MLFeatureValue(fakes::filledArray({1}, DataType::float32, [&](std::int64_t) { return logit; })));
    }
    return out;
}

} // namespace

PocketTtsStateFakeKind::PocketTtsStateFakeKind() {
    add("pocket_state", [record = recorder()](const MLKindContext& context) {
        // Made anew each time this factory runs, so each kernel it returns starts its script at
        // call 0. The shared pointer lets copies of the kernel use one count, as an atomic cannot
        // be copied.
        auto generated = std::make_shared<std::atomic<int>>(0);
        return
            [record, p = context.parameters(), function = context.functionName(), generated](const MLKernelCall& call) {
                record([&](StateFakeLog& log) { log.calls.push_back(recordedCall(function, call)); });
                const auto wrote = [&](StateWrite write) {
                    record([&](StateFakeLog& log) { log.writes.push_back(std::move(write)); });
                };
                // Any name other than "prefill" runs the generate step. Prefill returns before the
                // counter is touched, so it uses up no entry of the logit script.
                if (function == "prefill") return prefill(p, call, wrote);
                return generate(p, call, (*generated)++, wrote);
            };
    });
}

// Matches the function name a call was recorded under and keeps call order.
FakeCalls PocketTtsStateFakeKind::callsOf(const std::string& function) const {
    FakeCalls matching;
    for (auto& call : calls().calls)
        if (call.model == function) matching.push_back(std::move(call));
    return matching;
}

// Gives 655360, 1280, 80 and 1. Element (p, 1023) is head 15, column 63, so it sits at p × 1280 +
// 1263 and not at the packed p × 1024 + 1023; code that assumes packed rows hits the wrong
// element.
std::vector<std::int64_t> paddedStateStrides() { return {std::int64_t{512} * 16 * 80, std::int64_t{16} * 80, 80, 1}; }

// `offset` is stored as given, apart from `length`, so a snapshot can be partly filled. For layer
// 2 and k = 5 the key is 1.25 + 2 = 3.25 and the value -3.25. Copied into the fake's state, each
// position adds (layer + 1) × -15.75 to the state sum, or -330.75 over six layers.
norvox::PocketTtsVoiceCacheSnapshot patternedSnapshot(int layers, std::int64_t length, std::int64_t offset) {
    norvox::PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = length;
    const auto half = static_cast<std::size_t>(length) * 1024;
    for (int layer = 0; layer < layers; ++layer) {
        std::vector<float> cache(2 * half);
        for (std::size_t k = 0; k < half; ++k) {
            cache[k] = static_cast<float>(k % 64) * 0.25F + static_cast<float>(layer);
            cache[half + k] = -cache[k];
        }
        snapshot.layers.push_back({std::move(cache), offset});
    }
    return snapshot;
}

// Calls on `model` describe the function opened last, so the order matters: the default function
// first, then prefill with its optional output, then generate. All three get the same parameters.
std::filesystem::path writeStateModel(const std::filesystem::path& folder, const StateModelSpec& spec) {
    const Json parameters{{"layers", spec.layers},
                          {"newPosition", spec.newPosition},
                          {"newPositionShift", spec.newPositionShift},
                          {"latentShift", spec.latentShift},
                          {"eosScript", spec.eosScript},
                          {"outputs", spec.generateOutputs}};
    FakeModel model("pocket_state");
    const auto declareGenerate = [&] {
        model.input("sequence", "float32", {1, 1, 32})
            .input("latent_init", "float32", {1, 32})
            .input("position", "float32", {1})
            .parameters(parameters.dump());
        // A name other than "is_eos" is declared as [1, 32], but the fake fills only
        // "latent_final" and "is_eos".
        for (const auto& output : spec.generateOutputs)
            model.output(output, "float32",
                         output == "is_eos" ? std::vector<std::int64_t>{1} : std::vector<std::int64_t>{1, 32});
    };
    declareGenerate();
    model.function("prefill", "pocket_state")
        .input("conditioning", "float32", {1, 256, 1024})
        .input("valid_len", "float32", {1})
        .input("position", "float32", {1})
        .parameters(parameters.dump());
    if (spec.newPosition) model.output("new_position", "float32", {1});
    model.function("generate", "pocket_state");
    declareGenerate();
    for (int layer = 0; layer < spec.layers; ++layer) {
        // The names must match those that `keys` and `values` look up, and both caches share one
        // type, shape and stride set.
        for (const char* prefix : {"k_cache", "v_cache"})
            model.state(prefix + std::to_string(layer), spec.stateType, spec.stateShape, spec.stateStrides);
    }
    return model.writeCompiled(folder, "pocket_state");
}

norvox::PocketTtsStateModels loadStateModels(const std::filesystem::path& bundle) {
    const auto load = [&](const char* function) {
        platform::coreml::MLModelConfiguration configuration;
        configuration.setFunctionName(function);
        return platform::coreml::MLModel::load(bundle, configuration);
    };
    // The result is filled by position, prefill before generate. Both load from the same bundle
    // and differ only in the function name.
    return {load("prefill"), load("generate")};
}

} // namespace testsupport::pocket
