/*
 * Stands in for the speech models with one registered kind whose behaviour is chosen by a "role"
 * parameter stored in each model file. The writers put that role, a log key and any test settings
 * into the model's parameters; when such a model runs, its kernel first records the inputs in a
 * process-wide log and then computes outputs for its role. V3CallLog reads that log back, and
 * because it outlives any single test, reset() has to be called before a test counts calls. Both
 * public writers register the kind before they write a model.
 */
#include "tests/support/KokoroV3Fakes.hpp"

#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "platform/coreml/MLFeatureValue.hpp"
#include "platform/coreml/MLFunctionKind.hpp"
#include "platform/coreml/MLKernelCall.hpp"
#include "platform/coreml/MLKindContext.hpp"
#include "tests/support/FakeKindSupport.hpp"
#include "tests/support/FakeModels.hpp"
#include "tests/support/KokoroFixtures.hpp"

#include <cmath>
#include <mutex>
#include <numeric>
#include <set>

namespace testsupport::kokoro {
namespace {

using platform::Json;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLKernelCall;
using platform::coreml::MLKernelOutputs;
using platform::coreml::MLKindContext;
using platform::coreml::MLMultiArray;
using DataType = platform::coreml::MLMultiArrayDataType;
using Shape = MLMultiArray::Shape;

// `calls` grows with each run, while `inputs` keeps just the latest run for a key. One mutex
// guards both, so they change together.
struct Log {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::map<std::string, std::map<std::string, SeenInput>> inputs;
};

// A function-local static is built on first use, and C++ makes that initialization thread-safe, so
// the log needs no setup.
Log& log() {
    static Log instance;
    return instance;
}

// Copies the inputs out as doubles before taking the lock, so models running in parallel wait only
// for the short update at the end.
void record(const std::string& key, const MLKernelCall& call) {
    std::map<std::string, SeenInput> seen;
    for (const auto& [name, value] : call.inputs()) {
        const auto& array = value.multiArrayValue();
        // An input that holds no array is left out, so lastInputs() has no entry for it.
        if (!array) continue;
        SeenInput input{std::string(platform::coreml::name(array->dataType())), array->shape(), {}};
        for (std::int64_t i = 0; i < array->count(); ++i)
            input.values.push_back(array->value(i));
        seen.emplace(name, std::move(input));
    }
    const std::lock_guard lock(log().mutex);
    log().calls.push_back(key);
    // Assignment replaces the key's earlier inputs as a whole; nothing from a previous run is
    // merged in.
    log().inputs[key] = std::move(seen);
}

// Builds an array from a function of the flat element index. For a row-major shape [1, n, 768],
// index i lies in row i / 768.
std::shared_ptr<MLMultiArray> array(Shape shape, DataType type, const std::function<double(std::int64_t)>& value) {
    auto out = std::make_shared<MLMultiArray>(std::move(shape), type);
    for (std::int64_t i = 0; i < out->count(); ++i)
        out->setValue(i, value(i));
    return out;
}

std::shared_ptr<MLMultiArray> constant(Shape shape, DataType type, double value) {
    return array(std::move(shape), type, [=](std::int64_t) { return value; });
}

std::int64_t lastDimension(const MLKernelCall& call, const std::string& name) {
    return call.inputArray(name).shape().back();
}

// The outputs of each role, from its inputs and the bundle's parameters.
MLKernelOutputs compute(const std::string& role, const Json& p, const MLKernelCall& call) {
    MLKernelOutputs out;
    const auto put = [&](const std::string& name, std::shared_ptr<MLMultiArray> value) {
        out.emplace(name, MLFeatureValue(std::move(value)));
    };
    if (role == "albert") {
        const auto& ids = call.inputArray("input_ids");
        // Integer division makes a whole row share one id: elements 1536 to 2303 all hold 1000 +
        // the id at position 2. Half precision represents integers up to 2048 exactly, so ids up
        // to 1048 can be read back unchanged.
        const auto n = ids.shape()[1];
        put("bert_dur",
            array({1, n, 768}, DataType::float16, [&](std::int64_t i) { return 1000 + ids.value(i / 768); }));
    } else if (role == "postAlbert") {
        // The token count shapes "d" and "t_en", but "duration" is as long as the test's list, so
        // the two lengths agree only if the test makes them agree.
        const auto n = lastDimension(call, "input_ids");
        std::vector<double> durations;
        for (const auto& value : p.at("durations")) // JSON has no NaN or infinity: they travel as text
            durations.push_back(value.is_string() ? std::stod(value.get<std::string>()) : value.get<double>());
        put("duration", array({1, static_cast<std::int64_t>(durations.size())}, DataType::float32,
                              [&](std::int64_t i) { return durations[static_cast<std::size_t>(i)]; }));
        put("d", constant({1, n, 4}, DataType::float16, 0.5));
        put("t_en", constant({1, 4, n}, DataType::float16, 0.25));
    } else if (role == "alignment") {
        const auto& frames = call.inputArray("pred_dur");
        // Frame counts {2, 1, 3} give a total of 6, and each of the four "asr" rows then counts 0
        // to 5. With a total of 0 there are no elements, so the modulo is not evaluated.
        std::int64_t total = 0;
        for (std::int64_t i = 0; i < frames.count(); ++i)
            total += static_cast<std::int64_t>(frames.value(i));
        put("asr",
            array({1, 4, total}, DataType::float16, [&](std::int64_t i) { return static_cast<double>(i % total); }));
        put("en", constant({1, 4, total}, DataType::float16, 1.0));
    } else if (role == "prosody") {
        // Two values per frame plus the extra: 3 frames with f0Extra 2 give 8. "N" gets the same
        // length as "F0".
        const auto length = 2 * lastDimension(call, "en") + p.value("f0Extra", 0);
        // Leaves the output out altogether, in step with writeStageModels, which then doesn't
        // declare it either.
        if (!p.value("withoutF0", false)) put("F0", constant({1, length}, DataType::float32, p.value("f0", 150.0)));
        put("N", constant({1, length}, DataType::float32, 0.125));
    } else if (role == "noise") {
        const auto length = lastDimension(call, "F0_curve");
        put("x_source_0", constant({1, 2, length}, DataType::float32, 0.1));
        put("x_source_1", constant({1, 2, length}, DataType::float32, 0.2));
    } else if (role == "vocoder") {
        // The values repeat every 7 samples, and 600 leaves a remainder of 5 when divided by 7, so
        // audio shifted by one frame no longer matches.
        const auto frames = lastDimension(call, "asr");
        put("x_pre", array({1, 1, 600 * frames}, DataType::float32,
                           [](std::int64_t i) { return static_cast<double>(i % 7) * 0.01; }));
    } else if (role == "tail") {
        const auto& x = call.inputArray("x_pre");
        // With 3 frames and a trim of 100, 1800 samples become 1700. The trim must not exceed the
        // sample count.
        const auto length = x.count() - p.value("trim", 0);
        put("audio", array({1, length}, DataType::float32, [&](std::int64_t i) { return x.value(i) * 0.5; }));
    } else if (role == "decoder") {
        // Only the width of "asr" shapes the result. The mask and the other inputs don't change it
        // and can be checked through the log alone.
        const auto d = lastDimension(call, "asr");
        put("features",
            array({1, 2, 2 * d}, DataType::float16, [](std::int64_t i) { return static_cast<double>(i % 50); }));
    } else if (role == "generator") {
        // "har" carries 120 values per frame and one more, so a width of 361 means 3 frames and
        // 1800 samples.
        const auto frames = (lastDimension(call, "har") - 1) / 120;
        // The name also decides the shape: "x_pre" has three dimensions like the vocoder's output,
        // any other name has two. The two cases hold different values as well, a constant and a
        // ramp.
        const auto emits = p.value("emits", std::string("audio"));
        if (emits == "x_pre") {
            put("x_pre", constant({1, 1, 600 * frames}, DataType::float32, 0.3));
        } else {
            put(emits, array({1, 600 * frames}, DataType::float32,
                             [](std::int64_t i) { return static_cast<double>(i % 11) * 0.01; }));
        }
    }
    // A role that matches no branch ends here with no outputs.
    return out;
}

// call_once lets each writer ask for the registration without registering the kind twice, even
// from several threads.
void registerOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        fakes::registerKinds({{"kokoro.v3.fake", [](const MLKindContext& context) {
                                   // The kernel takes its own copy of the parameters because it is
                                   // returned from this callback and runs later.
                                   return [parameters = context.parameters()](const MLKernelCall& call) {
                                       // Recording comes first, so a call still shows up in the
                                       // log if computing its outputs throws.
                                       record(parameters.at("key").get<std::string>(), call);
                                       return compute(parameters.at("role").get<std::string>(), parameters, call);
                                   };
                               }}});
    });
}

// The role and key are set last and override entries of the same names in `parameters`. Callers
// then declare the inputs and outputs, whose names and shapes have to agree with what compute()
// reads and emits for that role.
FakeModel fake(const std::string& role, const std::string& key, Json parameters = Json::object()) {
    parameters["role"] = role;
    parameters["key"] = key;
    FakeModel model("kokoro.v3.fake");
    model.parameters(parameters.dump());
    return model;
}

void writeModel(const FakeModel& model, const std::filesystem::path& folder, const std::string& stem, bool package) {
    if (package) {
        model.writePackage(folder, stem);
    } else {
        model.writeCompiled(folder, stem);
    }
}

// JSON numbers can't express NaN or infinity, so these go out as words that std::stod parses again
// in compute().
Json durationsJson(const std::vector<float>& durations) {
    Json values = Json::array();
    for (const float value : durations) {
        if (std::isfinite(value)) {
            values.push_back(value);
        } else {
            // NaN has to be tested first: NaN > 0 is false, so it would otherwise be written as
            // "-inf".
            values.push_back(std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf"));
        }
    }
    return values;
}

// Shapes the declared interface from the options, while compute() reads just "har" and the "emits"
// parameter. The option variants therefore test how a caller recognizes and feeds the model, not
// what it calculates.
FakeModel generator(const V3FolderOptions& o) {
    const std::string emits = o.generatorOutput == GeneratorOutput::audio      ? "audio"
                              : o.generatorOutput == GeneratorOutput::waveform ? "waveform"
                                                                               : "x_pre";
    auto model = fake("generator", "SourceGenerator", {{"emits", emits}});
    model.input("har", "float32", {1, 22, -1});
    if (o.generatorInputs == GeneratorInputs::refS) {
        model.input("x_pre", "float16", {1, 2, -1})
            .input("ref_s", "float32", {1, 256})
            .input("mask", "float32", {1, 1, -1})
            .input("mask_x10", "float32", {1, 1, -1})
            .input("mask_x60", "float32", {1, 1, -1});
    } else {
        model.input("features", "float16", {1, 2, -1}).input("style_timbre", "float16", {1, 128});
    }
    // Both weight inputs share one layout, with the flexible axis last, in the middle or alone.
    if (o.weights != WeightsLayout::none) {
        const Shape layout = o.weights == WeightsLayout::channelsFirst  ? Shape{1, 1, -1}
                             : o.weights == WeightsLayout::channelsLast ? Shape{1, -1, 1}
                                                                        : Shape{-1};
        model.input("weights_x10", "float16", layout).input("weights_x60", "float16", layout);
    }
    // The declared rank has to follow compute(): three dimensions for "x_pre", two for "audio" and
    // "waveform".
    if (o.generatorOutput == GeneratorOutput::xPre) {
        model.output("x_pre", "float32", {1, 1, -1});
    } else {
        model.output(emits, "float32", {1, -1});
    }
    return model;
}

// Serves the base model and the buckets alike. The token axis is flexible in both, so a bucket's
// size appears only in its key and file name.
FakeModel albertModel(const std::string& key) {
    return fake("albert", key)
        .input("input_ids", "int32", {1, -1})
        .input("attention_mask", "int32", {1, -1})
        .output("bert_dur", "float16", {1, -1, 768});
}

// The seven stage models (the v3 base models, named as the legacy bundles) into `base`.
void writeStageModels(const std::filesystem::path& base, const V3FolderOptions& o, const std::set<std::string>& omit) {
    // Names in `omit` are compared with the bare stem, without an extension.
    const auto write = [&](const FakeModel& model, const std::filesystem::path& folder, const std::string& stem,
                           bool package) {
        if (!omit.contains(stem)) writeModel(model, folder, stem, package);
    };
    write(albertModel("Albert"), base, "KokoroAlbert", o.packages);
    write(fake("postAlbert", "PostAlbert", {{"durations", durationsJson(o.durations)}})
              .input("bert_dur", "float16", {1, -1, 768})
              .input("input_ids", "int32", {1, -1})
              .input("attention_mask", "int32", {1, -1})
              .input("style_s", "float16", {1, 128})
              .input("speed", "float16", {1})
              .output("duration", "float32", {1, -1})
              .output("d", "float16", {1, -1, 4})
              .output("t_en", "float16", {1, 4, -1}),
          base, "KokoroPostAlbert", o.packages);
    write(fake("alignment", "Alignment")
              .input("pred_dur", "int32", {1, -1})
              .input("d", "float16", {1, -1, 4})
              .input("t_en", "float16", {1, 4, -1})
              .output("asr", "float16", {1, 4, -1})
              .output("en", "float16", {1, 4, -1}),
          base, "KokoroAlignment", o.packages);
    auto prosody = fake("prosody", "Prosody", {{"f0", o.f0}, {"f0Extra", o.f0Extra}, {"withoutF0", o.prosodyWithoutF0}})
                       .input("en", "float16", {1, 4, -1})
                       .input("style_s", "float16", {1, 128});
    if (!o.prosodyWithoutF0) prosody.output("F0", "float32", {1, -1});
    write(prosody.output("N", "float32", {1, -1}), base, "KokoroProsody_v2", o.packages);
    // This model takes the F0 curve and gives its sources as 32-bit floats, while the vocoder
    // below declares the same tensors as half precision, so the caller has to convert between
    // them.
    write(fake("noise", "Noise")
              .input("F0_curve", "float32", {1, -1})
              .input("style_timbre", "float32", {1, 128})
              .output("x_source_0", "float32", {1, 2, -1})
              .output("x_source_1", "float32", {1, 2, -1}),
          base, "KokoroNoise_v2", o.packages);
    write(fake("vocoder", "Vocoder")
              .input("asr", "float16", {1, 4, -1})
              .input("F0_curve", "float16", {1, -1})
              .input("N_pred", "float16", {1, -1})
              .input("style_timbre", "float16", {1, 128})
              .input("x_source_0", "float16", {1, 2, -1})
              .input("x_source_1", "float16", {1, 2, -1})
              .output("x_pre", "float32", {1, 1, -1}),
          base, "KokoroVocoder", o.packages);
    write(fake("tail", "Tail", {{"trim", o.tailTrim}})
              .input("x_pre", "float32", {1, 1, -1})
              .output("audio", "float32", {1, -1}),
          base, "KokoroTail_v2", o.packages);
}

} // namespace

void V3CallLog::reset() {
    const std::lock_guard lock(log().mutex);
    log().calls.clear();
    log().inputs.clear();
}

// Returns a copy made under the lock, so the caller can go through it while models keep running.
std::vector<std::string> V3CallLog::calls() {
    const std::lock_guard lock(log().mutex);
    return log().calls;
}

std::map<std::string, SeenInput> V3CallLog::lastInputs(const std::string& key) {
    const std::lock_guard lock(log().mutex);
    // Uses find rather than operator[], which would add an empty entry for a key that never ran.
    const auto found = log().inputs.find(key);
    return found == log().inputs.end() ? std::map<std::string, SeenInput>{} : found->second;
}

void writeV3Folders(const std::filesystem::path& root, const V3FolderOptions& o) {
    registerOnce();
    const auto base = root / "base";
    const auto fast = root / "fast";
    const auto decoder = root / "decoder";
    for (const auto& folder : {base, fast, decoder})
        platform::files::createDirectories(folder);
    platform::files::writeAtomically(fast / "native-source.json", nativeSourceJson());

    writeStageModels(base, o, {});
    for (const int bucket : o.albertBuckets) {
        // The log key and the file name differ: bucket 8 is stored as "KokoroAlbert_8" but
        // recorded as "Albert_8", and lastInputs() expects the latter.
        const auto n = std::to_string(bucket);
        writeModel(albertModel("Albert_" + n), fast, "KokoroAlbert_" + n, o.packages);
    }
    for (const int bucket : o.decoderBuckets) {
        const auto n = std::to_string(bucket);
        writeModel(fake("decoder", "Decoder_" + n)
                       .input("asr", "float16", {1, 4, -1})
                       .input("F0_curve", "float16", {1, -1})
                       .input("N_pred", "float16", {1, -1})
                       .input("style_timbre", "float16", {1, 128})
                       .input("mask", "float16", {1, 1, -1})
                       .output("features", "float16", {1, 2, -1}),
                   decoder, "KokoroDecoderPre_" + n, o.packages);
    }
    writeModel(generator(o), fast, "KokoroSourceGenerator", o.packages);
    // Each extra name becomes an empty directory, even if it looks like a file name.
    for (const auto& name : o.extraFastFiles)
        platform::files::createDirectories(fast / name);
}

void writeStageBundles(const std::filesystem::path& folder, const V3FolderOptions& options,
                       const std::set<std::string>& omit) {
    registerOnce();
    platform::files::createDirectories(folder);
    writeStageModels(folder, options, omit);
    for (const char* stem : {"KokoroAlbert", "KokoroPostAlbert", "KokoroAlignment", "KokoroProsody_v2",
                             "KokoroNoise_v2", "KokoroVocoder", "KokoroTail_v2"}) {
        // Without this check the marker step would still address the bundle of a stem that was
        // left out.
        if (omit.contains(stem)) continue;
        platform::files::writeAtomically(folder / (std::string(stem) + ".mlmodelc") / "model.mil",
                                         "program(1.0)\n[FlexibleShapeInformation = \"fake\"]\n");
    }
}

} // namespace testsupport::kokoro
