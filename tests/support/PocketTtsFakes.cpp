/*
 * Provides fake PocketTTS models whose outputs are simple arithmetic on their inputs, so a test
 * can tell from the results which call saw what. The write functions produce bundles that name a
 * kind and carry its JSON parameters; the constructor registers the kernels that read those
 * parameters back, so the keys on both sides have to agree. Each kernel passes the shared gate,
 * then records its inputs, then computes its outputs. The gate lets a test thread hold one chosen
 * call or run an action inside it.
 */
#include "tests/support/PocketTtsFakes.hpp"

#include "platform/core/Json.hpp"
#include "platform/coreml/MLFeatureValue.hpp"
#include "platform/coreml/MLKernelCall.hpp"
#include "platform/coreml/MLKindContext.hpp"
#include "tests/support/FakeModels.hpp"

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace testsupport::pocket {

// Shared by the test thread and all kernels, with `mutex` guarding every field. One call can be
// armed at a time; a negative `call` means none is, and it is also the signal that releases a held
// call. Resume a held call before arming another, because a new index of 0 or more would keep it
// waiting.
struct PocketTtsFakeKinds::Gate {
    std::mutex mutex;
    std::condition_variable changed;
    // Calls per label since the last arm(), over all bundles that share the label.
    std::map<std::string, int> calls;
    std::string model;
    int call = -1;
    bool reached = false;
    std::function<void()> action; // run in the chosen call instead of holding it

    // Clearing the counts makes `index` relative to this moment: 0 is the next call of that label,
    // however many came before.
    void arm(const std::string& label, int index, std::function<void()> act) {
        const std::lock_guard lock(mutex);
        model = label;
        call = index;
        reached = false;
        action = std::move(act);
        calls.clear();
    }

    void pass(const std::string& label) {
        std::unique_lock lock(mutex);
        // Compares the count before the increment, so the first call is 0 and an unarmed gate,
        // with -1, never matches. Calls of other labels are counted too, but pass straight
        // through.
        if (calls[label]++ != call || label != model) return;
        if (action) {
            // Taking the action out and disarming before it runs makes it run once. The lock is
            // released first because the action may use the gate itself, and other kernels have to
            // get through meanwhile.
            const auto act = std::exchange(action, nullptr);
            call = -1;
            lock.unlock();
            act();
            return;
        }
        reached = true;
        // Both directions share one condition variable: this wakes waitUntilPaused(), and the wait
        // below ends when resume() makes `call` negative. The wait gives up the mutex, so other
        // calls still pass while this one is held.
        changed.notify_all();
        changed.wait(lock, [&] { return call < 0; });
    }
};

namespace {

using platform::Json;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLKernelCall;
using platform::coreml::MLKernelOutputs;
using platform::coreml::MLKindContext;
using platform::coreml::MLMultiArray;
using DataType = platform::coreml::MLMultiArrayDataType;
using Shape = MLMultiArray::Shape;

// The limit is 262144 elements. A conditioning window of 256 * 1024 just fits and is recorded,
// while a split cache of 512 * 16 * 64 = 524288 is not.
constexpr std::int64_t smallInput = std::int64_t{256} * 1024; // elements; larger inputs (caches) are not recorded

std::vector<float> floatsOf(const MLMultiArray& array) {
    std::vector<float> values;
    values.reserve(static_cast<std::size_t>(array.count()));
    for (std::int64_t index = 0; index < array.count(); ++index)
        values.push_back(static_cast<float>(array.value(index)));
    return values;
}

// Names are kept for every input, so a test can still see that a cache was passed although its
// values are left out.
FakeCall recorded(const std::string& model, const MLKernelCall& call) {
    FakeCall seen{model, {}, {}};
    for (const auto& [name, value] : call.inputs()) {
        seen.inputNames.insert(name);
        if (const auto& array = value.multiArrayValue(); array && array->count() <= smallInput) {
            seen.values.emplace(name, floatsOf(*array));
        }
    }
    return seen;
}

// A view of an input's storage that keeps the input alive: an output without a copy.
std::shared_ptr<MLMultiArray> viewOf(const std::shared_ptr<MLMultiArray>& input) {
    // The deleter frees nothing; its captured pointer is what keeps the storage alive as long as
    // the view.
    return std::make_shared<MLMultiArray>(input->dataPointer(), input->shape(), input->dataType(), input->strides(),
                                          [keep = input](void*) {});
}

// `value` receives the flat element index, whatever the shape.
std::shared_ptr<MLMultiArray> filled(Shape shape, DataType type, const std::function<double(std::int64_t)>& value) {
    auto array = std::make_shared<MLMultiArray>(std::move(shape), type);
    for (std::int64_t index = 0; index < array->count(); ++index)
        array->setValue(index, value(index));
    return array;
}

std::string layerName(const std::string& prefix, int layer) { return prefix + std::to_string(layer); }

// Serves conditioning models and steps, joined or split, as the parameters say. `callNumber`
// counts from 0 for each bundle instance, so the default failAtCall of -1 never matches. A
// scripted failure comes after the gate and the recording, so the failing call is still logged and
// counted.
MLKernelOutputs cacheCall(const Json& p, const MLKernelCall& call, int callNumber) {
    if (callNumber == p.at("failAtCall").get<int>()) throw std::runtime_error("scripted model failure");
    const int layers = p.at("layers").get<int>();
    const bool split = p.at("split").get<bool>();
    const bool step = p.at("step").get<bool>();
    std::int64_t rows = 1;
    // Only windowed models have "valid_len"; a single token or a step takes one row.
    if (const auto* validLength = call.input("valid_len"))
        rows = static_cast<std::int64_t>(validLength->multiArrayValue()->value(0));
    const MLMultiArray* conditioning = call.input("conditioning") ? &call.inputArray("conditioning") : nullptr;
    MLKernelOutputs out;
    std::int64_t start = 0;
    for (int layer = 0; layer < layers; ++layer) {
        const auto& keys = call.input(layerName(split ? "k_cache" : "cache", layer))->multiArrayValue();
        const std::int64_t position = static_cast<std::int64_t>(call.inputArray(layerName("position", layer)).value(0));
        // Each layer overwrites this, so a step reports the position of its last layer.
        start = position;
        // Key of head 0, element 0 at each new position: the row's first value (steps: -1).
        const std::int64_t positionStride = keys->strides()[keys->shape().size() - 3];
        // The stride is that of the 512 axis, third from the end in both cache layouts, which lets
        // one expression serve [2, 1, 512, 16, 64] and [1, 512, 16, 64]. Rows past the cache's end
        // are not written, but the position still advances by all of them: from 510 with 4 rows,
        // 510 and 511 are written and 514 is returned.
        for (std::int64_t row = 0; row < rows && position + row < 512; ++row) {
            // Conditioning rows are 1024 wide, so this is the first value of the row.
            const double marker = conditioning ? conditioning->value(row * 1024) : -1.0;
            keys->setValueAtOffset((position + row) * positionStride, marker);
        }
        const auto& names = p.at("cacheOutputs");
        // The marker was written into the input's own storage, so input and output cache are the
        // same memory after the call.
        out.emplace(names.at(layer).get<std::string>(), MLFeatureValue(viewOf(keys)));
        if (split) {
            const auto& values = call.input(layerName("v_cache", layer))->multiArrayValue();
            out.emplace(p.at("vCacheOutputs").at(layer).get<std::string>(), MLFeatureValue(viewOf(values)));
        }
        out.emplace(p.at("positionOutputs").at(layer).get<std::string>(),
                    MLFeatureValue(filled({1}, DataType::float32, [&](std::int64_t) { return position + rows; })));
    }
    if (step) {
        // The flow decoder adds element 0 of this row to its noise, which carries the step's
        // position on into the latent.
        out.emplace("transformer_out", MLFeatureValue(filled({1, 1, 1024}, DataType::float32, [&](std::int64_t) {
                        return static_cast<double>(start);
                    })));
        // Past the end of the script the logit is -10. With an empty script every step gets that
        // value.
        if (p.at("withEos").get<bool>()) {
            const auto& script = p.at("eosScript");
            // JSON has no NaN: a NaN of the script is written as null.
            const auto& scripted = callNumber < static_cast<int>(script.size()) ? script.at(callNumber) : Json(-10.0);
            const double logit = scripted.is_null() ? std::numeric_limits<double>::quiet_NaN() : scripted.get<double>();
            out.emplace("is_eos",
                        MLFeatureValue(filled({1, 1, 1}, DataType::float32, [&](std::int64_t) { return logit; })));
        }
    }
    return out;
}

// The conditioning of the encoder fake, in a buffer whose rows are `stride` apart.
std::shared_ptr<MLMultiArray> encoderOutput(std::int64_t frames, std::int64_t width, DataType type, bool padded) {
    // Padding leaves 16 unwritten elements after each row, so a reader has to follow the strides.
    // With a width of 1024, frame 2 and column 3 lie at 2 * 1040 + 3 = 2083 and hold 2.75.
    const std::int64_t stride = width + (padded ? 16 : 0);
    auto storage = std::make_shared<MLMultiArray>(Shape{frames * stride}, type);
    for (std::int64_t frame = 0; frame < frames; ++frame)
        for (std::int64_t column = 0; column < width; ++column)
            storage->setValue(frame * stride + column, encoderValue(frame, column));
    return std::make_shared<MLMultiArray>(storage->dataPointer(), Shape{1, frames, width}, type,
                                          Shape{frames * stride, stride, 1}, [keep = storage](void*) {});
}

} // namespace

// Registers the four kinds. Each kernel holds the gate by shared pointer, so all of them meet the
// same one. Without recording, the recorder ignores its callback, so the inputs are not even
// copied.
PocketTtsFakeKinds::PocketTtsFakeKinds(bool recording) : gate_(std::make_shared<Gate>()) {
    const Recorder recorder = recording ? this->recorder() : Recorder([](const std::function<void(FakeCalls&)>&) {});
    add("pocket_cache", [record = recorder, gate = gate_](const MLKindContext& context) {
        // Created with the kernel, not per call, so each instance follows its own script, whereas
        // the gate counts over all bundles of a label. The shared pointer lets copies of the
        // kernel use one counter.
        auto calls = std::make_shared<std::atomic<int>>(0);
        return [record, gate, p = context.parameters(), calls](const MLKernelCall& call) {
            // The gate comes before the recording, so a held call does not appear in the log until
            // it is resumed.
            gate->pass(p.at("label").get<std::string>());
            record([&](FakeCalls& log) { log.push_back(recorded(p.at("label").get<std::string>(), call)); });
            return cacheCall(p, call, (*calls)++);
        };
    });
    add("pocket_flow_decoder", [record = recorder, gate = gate_](const MLKindContext& context) {
        const auto output = context.parameters().at("output").get<std::string>();
        return [record, gate, output](const MLKernelCall& call) {
            gate->pass("flow_decoder");
            record([&](FakeCalls& log) { log.push_back(recorded("flow_decoder", call)); });
            const auto& noise = call.inputArray("latent_init");
            // Reads only element 0, so it does not matter that the step's row is [1, 1, 1024] and
            // this input is declared as [1, 1024].
            const double shift = call.inputArray("transformer_out").value(0);
            MLKernelOutputs out;
            out.emplace(output, MLFeatureValue(filled({1, 32}, DataType::float32,
                                                      [&](std::int64_t i) { return noise.value(i) + shift; })));
            return out;
        };
    });
    add("pocket_mimi", [record = recorder, gate = gate_](const MLKindContext& context) {
        return [record, gate, p = context.parameters()](const MLKernelCall& call) {
            gate->pass("mimi");
            record([&](FakeCalls& log) { log.push_back(recorded("mimi", call)); });
            // The audio is a ramp that starts at the latent's first value: sample 960 is that
            // value plus 0.5. Each frame can thus be traced back to its latent.
            const double first = call.inputArray("latent").value(0);
            const auto audioType =
                p.at("audioType").get<std::string>() == "float16" ? DataType::float16 : DataType::float32;
            MLKernelOutputs out;
            out.emplace("audio", MLFeatureValue(filled({1, 1, 1920}, audioType, [&](std::int64_t i) {
                            return first + static_cast<double>(i) / 1920.0;
                        })));
            for (const auto& state : p.at("states")) {
                const auto name = state.get<std::string>();
                // The output is a new array and the input stays unchanged. A state that starts at
                // 0 and is fed back holds the number of calls it went through, so a lost or
                // repeated state shows.
                const auto& input = call.inputArray(name);
                out.emplace(name + "_next", MLFeatureValue(filled(input.shape(), DataType::float32,
                                                                  [&](std::int64_t i) { return input.value(i) + 1; })));
            }
            return out;
        };
    });
    // The audio affects only the recording; the conditioning depends on the parameters alone.
    add("pocket_mimi_encoder", [record = recorder, gate = gate_](const MLKindContext& context) {
        return [record, gate, p = context.parameters()](const MLKernelCall& call) {
            gate->pass("mimi_encoder");
            record([&](FakeCalls& log) { log.push_back(recorded("mimi_encoder", call)); });
            const auto type = p.at("dataType").get<std::string>() == "float16" ? DataType::float16 : DataType::float32;
            MLKernelOutputs out;
            out.emplace("conditioning", MLFeatureValue(encoderOutput(p.at("frames").get<std::int64_t>(),
                                                                     p.at("width").get<std::int64_t>(), type,
                                                                     p.at("padded").get<bool>())));
            return out;
        };
    });
}

// Keeps the order of the log.
FakeCalls PocketTtsFakeKinds::callsOf(const std::string& model) const {
    FakeCalls matching;
    for (auto& call : calls())
        if (call.model == model) matching.push_back(std::move(call));
    return matching;
}

// An empty action is what makes the gate hold the call.
void PocketTtsFakeKinds::pauseAt(const std::string& model, int call) { gate_->arm(model, call, nullptr); }

void PocketTtsFakeKinds::runAt(const std::string& model, int call, std::function<void()> action) {
    gate_->arm(model, call, std::move(action));
}

// Blocks until the armed call arrives, with no timeout. It belongs to pauseAt() only, since a call
// armed by runAt() never sets `reached`. The flag stays set after resume(), until the gate is
// armed again.
void PocketTtsFakeKinds::waitUntilPaused() const {
    std::unique_lock lock(gate_->mutex);
    gate_->changed.wait(lock, [&] { return gate_->reached; });
}

// The change is made under the mutex so that a call about to wait cannot miss it. Resuming before
// the call arrives disarms the gate, and the call then passes without stopping.
void PocketTtsFakeKinds::resume() {
    {
        const std::lock_guard lock(gate_->mutex);
        gate_->call = -1;
    }
    gate_->changed.notify_all();
}

// Declares the features and collects the output names in lists indexed by layer, from which
// cacheCall() takes them. Input names are not passed on: cacheCall() builds them again from
// "cache", "k_cache", "v_cache" and "position", so a new input name has to be changed in both
// places.
std::filesystem::path writeCacheModel(const std::filesystem::path& folder, const std::string& name,
                                      const CacheModelSpec& spec) {
    FakeModel model("pocket_cache");
    Json cacheOutputs = Json::array();
    Json vCacheOutputs = Json::array();
    Json positionOutputs = Json::array();
    if (spec.step) {
        model.input("sequence", "float32", {1, 1, 32});
        if (!spec.split) model.input("bos_emb", "float32", {32});
    } else {
        model.input("conditioning", "float32", {1, spec.windowed ? 256 : 1, 1024});
        if (spec.windowed) model.input("valid_len", "float32", {1});
    }
    // The leading 2 holds keys and values together; the split form has one array of the remaining
    // shape for each.
    const Shape joined{2, 1, 512, 16, 64};
    const Shape half{1, 512, 16, 64};
    for (int layer = 0; layer < spec.layers; ++layer) {
        const std::string index = std::to_string(layer);
        if (spec.split) {
            model.input("k_cache" + index, "float32", half).input("v_cache" + index, "float32", half);
            cacheOutputs.push_back("new_k_cache" + index);
            vCacheOutputs.push_back("new_v_cache" + index);
            positionOutputs.push_back("new_position" + index);
            model.output("new_k_cache" + index, "float32", half).output("new_v_cache" + index, "float32", half);
        } else {
            model.input("cache" + index, "float32", joined);
            // Joined outputs carry odd numbers: layer 0 gives "new_cache_1_out" and layer 2 gives
            // "new_cache_5_out". The value list stays empty here, and cacheCall() reads it only
            // for split models.
            cacheOutputs.push_back("new_cache_" + std::to_string(2 * layer + 1) + "_out");
            positionOutputs.push_back("new_pos_" + index);
            model.output(cacheOutputs.back().get<std::string>(), "float32", joined);
        }
        model.input("position" + index, "float32", {1});
        model.output(positionOutputs.back().get<std::string>(), "float32", {1});
    }
    if (spec.step) {
        model.output("transformer_out", "float32", {1, 1, 1024});
        if (spec.withEos) model.output("is_eos", "float32", {1, 1, 1});
    }
    // "label" is the name by which the gate and the log know this model, not the bundle's file
    // name. A NaN in the script turns into null when this is dumped, and cacheCall() turns it
    // back.
    const Json parameters{{"label", spec.label},
                          {"layers", spec.layers},
                          {"split", spec.split},
                          {"step", spec.step},
                          {"withEos", spec.withEos},
                          {"eosScript", spec.eosScript},
                          {"failAtCall", spec.failAtCall},
                          {"cacheOutputs", cacheOutputs},
                          {"vCacheOutputs", vCacheOutputs},
                          {"positionOutputs", positionOutputs}};
    return model.parameters(parameters.dump()).writeCompiled(folder, name);
}

// The output name goes both into the declaration and into the parameters, so the kernel returns
// what the bundle declares.
std::filesystem::path writeFlowDecoder(const std::filesystem::path& folder, const std::string& name,
                                       const std::string& outputName) {
    return FakeModel("pocket_flow_decoder")
        .input("transformer_out", "float32", {1, 1024})
        .input("latent_init", "float32", {1, 32})
        .output(outputName, "float32", {1, 32})
        .parameters(Json{{"output", outputName}}.dump())
        .writeCompiled(folder, name);
}

// Only the names of the states are passed to the kernel; it takes each shape from the input it
// receives.
std::filesystem::path writeMimiDecoder(const std::filesystem::path& folder, const std::string& name,
                                       const std::vector<std::pair<std::string, std::vector<std::int64_t>>>& states,
                                       const std::string& audioType) {
    FakeModel model("pocket_mimi");
    model.input("latent", "float32", {1, 32}).output("audio", audioType, {1, 1, 1920});
    Json stateNames = Json::array();
    for (const auto& [state, shape] : states) {
        model.input(state, "float32", shape).output(state + "_next", "float32", shape);
        stateNames.push_back(state);
    }
    return model.parameters(Json{{"states", stateNames}, {"audioType", audioType}}.dump()).writeCompiled(folder, name);
}

// The declared shape is the same for packed and padded rows; padding shows only in the strides of
// the array that the kernel returns.
std::filesystem::path writeMimiEncoder(const std::filesystem::path& folder, const std::string& name,
                                       std::int64_t frames, const std::string& dataType, bool paddedRows,
                                       std::int64_t width) {
    return FakeModel("pocket_mimi_encoder")
        .input("audio", "float32", {1, 1, 240000})
        .output("conditioning", dataType, {1, frames, width})
        .parameters(Json{{"frames", frames}, {"width", width}, {"dataType", dataType}, {"padded", paddedRows}}.dump())
        .writeCompiled(folder, name);
}

} // namespace testsupport::pocket
