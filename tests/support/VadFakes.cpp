/*
 * Supplies arithmetic replacements for a Silero detector, a LocalVQE enhancer and an FSMN
 * detector, with results that can be worked out by hand from the input samples. The builder
 * functions register the kinds, declare a model's inputs and outputs and pass settings as JSON
 * parameters; the kernel factories read those parameters once and capture them. The kernels keep
 * no state between calls: whatever has to persist travels through state outputs that the caller
 * feeds back as inputs. The spec structures can also declare models that break the expected
 * contract, and the sample makers at the end produce audio with known scores.
 */
#include "tests/support/VadFakes.hpp"

#include "Norvox/Hub/ModelNames.hpp"
#include "platform/core/Json.hpp"
#include "platform/coreml/MLModelKindRegistry.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>

namespace testsupport::vad {
namespace {

using platform::Json;
using platform::coreml::MLFeatureDescription;
using platform::coreml::MLFeatureType;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLKernelCall;
using platform::coreml::MLKernelOutputs;
using platform::coreml::MLKindContext;
using platform::coreml::MLMultiArray;
using Predict = platform::coreml::MLFunctionKind::Predict;
using Shape = MLMultiArray::Shape;

// Samples at the front of the Silero input that repeat earlier audio: 64 + 4096 fresh ones make up
// the 4160 declared in sileroModel().
constexpr std::int64_t contextLength = 64;
constexpr std::int64_t delayLength = 256;

// A new array in the declared shape and data type of an output.
std::shared_ptr<MLMultiArray> declaredArray(const MLFeatureDescription& output) {
    return std::make_shared<MLMultiArray>(output.multiArrayConstraint->shape, output.multiArrayConstraint->dataType);
}

// Sets the first values of an array, as many as it holds.
void setLeading(MLMultiArray& array, const std::vector<double>& values) {
    // Takes the smaller of both counts, so a state output declared too short is cut and one
    // declared too long keeps its remaining elements untouched.
    const auto n = std::min<std::int64_t>(array.count(), static_cast<std::int64_t>(values.size()));
    for (std::int64_t i = 0; i < n; ++i)
        array.setValue(i, values[static_cast<std::size_t>(i)]);
}

std::vector<double> valuesOf(const MLMultiArray& array) {
    std::vector<double> values(static_cast<std::size_t>(array.count()));
    for (std::int64_t i = 0; i < array.count(); ++i)
        values[static_cast<std::size_t>(i)] = array.value(i);
    return values;
}

// The output names come from the parameters, so a test can rename an output and the kernel still
// finds it. The input must be longer than the 64 context samples, because the first and last fresh
// samples are read.
Predict sileroPredict(const MLKindContext& context) {
    const auto& p = context.parameters();
    const std::string probabilityName = p.value("probability", "vad_output");
    const std::string hiddenName = p.value("hidden", "new_hidden_state");
    const std::string cellName = p.value("cell", "new_cell_state");
    return [=](const MLKernelCall& call) -> MLKernelOutputs {
        const auto audio = valuesOf(call.inputArray("audio_input"));
        auto hidden = valuesOf(call.inputArray("hidden_state"));
        auto cell = valuesOf(call.inputArray("cell_state"));
        const std::vector<double> fresh(audio.begin() + contextLength, audio.end());
        double squares = 0;
        for (const auto sample : fresh)
            squares += sample * sample;
        // The score is the root mean square of the fresh samples, capped at 1. A chunk of constant
        // 0.25 gives sqrt(0.0625) = 0.25, and the context samples do not affect it.
        const double probability = std::min(1.0, std::sqrt(squares / static_cast<double>(fresh.size())));
        // Counts the calls along one state chain: a caller that feeds the state back sees 1, 2, 3,
        // while one that drops or resets it starts again.
        hidden[0] += 1;
        // Puts what the kernel heard into the cell state, so a test can check the audio assembly.
        // Elements 0 to 63 hold the context, then come the first and last fresh sample and the
        // number of fresh samples equal to the first, 4096 for a constant chunk. The state needs
        // at least 67 elements.
        std::copy_n(audio.begin(), contextLength, cell.begin());
        cell[64] = fresh.front();
        cell[65] = fresh.back();
        cell[66] = static_cast<double>(std::count(fresh.begin(), fresh.end(), fresh.front()));

        MLKernelOutputs outputs;
        // Goes through the declared outputs rather than a fixed list, so each one is produced in
        // its declared shape and type, even when that differs from what a caller expects.
        for (const auto& output : call.description().outputDescriptions) {
            auto array = declaredArray(output);
            if (output.name == probabilityName) setLeading(*array, {probability});
            if (output.name == hiddenName) setLeading(*array, hidden);
            if (output.name == cellName) setLeading(*array, cell);
            outputs.emplace(output.name, MLFeatureValue(array));
        }
        return outputs;
    };
}

// A pure delay of mic minus ref, which shows lost, repeated or reordered samples as a shift in the
// output. The reference must hold at least as many values as the microphone input.
Predict delayLine(const MLKindContext& context) {
    const auto& p = context.parameters();
    const std::optional<double> failAtOrAbove =
        p.contains("failAtOrAbove") ? std::optional(p["failAtOrAbove"].get<double>()) : std::nullopt;
    return [failAtOrAbove](const MLKernelCall& call) -> MLKernelOutputs {
        const auto mic = valuesOf(call.inputArray("mic"));
        const auto ref = valuesOf(call.inputArray("ref"));
        // Compares the largest sample and not the largest magnitude, so negative peaks do not
        // trigger the failure. With no limit given, the check is skipped.
        if (failAtOrAbove && *std::max_element(mic.begin(), mic.end()) >= *failAtOrAbove)
            throw std::runtime_error("scripted enhancer failure");
        // The line holds the last 256 values of mic − ref; the output lags them by 256.
        auto line = valuesOf(call.inputArray("in_delay"));
        for (std::size_t i = 0; i < mic.size(); ++i)
            line.push_back(mic[i] - ref[i]);
        // With 512 samples per call the line grows to 768 values: the first 512 go out, 256 old
        // and 256 new, and the last 256 are kept for the next call. With fewer than 256 samples,
        // part of the old line stays in the kept state.
        const std::vector<double> enhanced(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(mic.size()));
        const std::vector<double> kept(line.end() - delayLength, line.end());

        MLKernelOutputs outputs;
        for (const auto& output : call.description().outputDescriptions) {
            if (output.type != MLFeatureType::multiArray) { // a contract-breaking declaration
                outputs.emplace(output.name, MLFeatureValue::fromDouble(0));
                continue;
            }
            auto array = declaredArray(output);
            if (output.name == "enhanced") {
                setLeading(*array, enhanced);
            } else if (output.name == "out_delay") {
                setLeading(*array, kept);
            } else if (const auto* input = call.input("in_" + output.name.substr(4));
                       input && input->multiArrayValue()) {
                auto counter = valuesOf(*input->multiArrayValue());
                counter[0] += 1;
                setLeading(*array, counter);
            }
            outputs.emplace(output.name, MLFeatureValue(array));
        }
        return outputs;
    };
}

// Stands for feature extraction with one mean per hop, written to the first and the last column of
// the row so that the scorer can tell whether the whole row arrived. A width of at least 2 keeps
// these columns apart.
Predict fsmnPreprocessor(const MLKindContext& context) {
    const std::int64_t hop = context.parameters().value("hop", std::int64_t{160});
    const std::int64_t width = context.parameters().value("width", std::int64_t{400});
    if (hop < 1 || width < 2) throw context.invalidParameters("hop below 1 or width below 2");
    return [hop, width](const MLKernelCall& call) -> MLKernelOutputs {
        const auto waveform = valuesOf(call.inputArray("waveform"));
        // Whole hops only: 500 samples at a hop of 160 give 3 frames, and the last 20 samples are
        // left out.
        const auto frames = static_cast<std::int64_t>(waveform.size()) / hop;
        auto features =
            std::make_shared<MLMultiArray>(Shape{1, frames, width}, platform::coreml::MLMultiArrayDataType::float32);
        for (std::int64_t f = 0; f < frames; ++f) {
            double sum = 0;
            for (std::int64_t k = 0; k < hop; ++k)
                sum += waveform[static_cast<std::size_t>(f * hop + k)];
            features->setValue({0, f, 0}, sum / static_cast<double>(hop));
            features->setValue({0, f, width - 1}, sum / static_cast<double>(hop));
        }
        return {{"features", MLFeatureValue(features)}};
    };
}

Predict fsmnScorer(const MLKindContext& context) {
    const std::int64_t rowLimit = context.parameters().value("rowLimit", std::int64_t{1} << 40);
    return [rowLimit](const MLKernelCall& call) -> MLKernelOutputs {
        const auto& feats = call.inputArray("feats");
        // The limit lets a test have the scorer return fewer rows than it was given. The default
        // of 2 to the power of 40 is far above the row counts used here, so it has no effect.
        const auto rows = std::min(feats.shape()[1], rowLimit);
        const auto width = feats.shape()[2];
        auto scores =
            std::make_shared<MLMultiArray>(Shape{1, rows, 2}, platform::coreml::MLMultiArrayDataType::float32);
        for (std::int64_t i = 0; i < rows; ++i) {
            const double first = feats.value({0, i, 0});
            const double last = feats.value({0, i, width - 1});
            // The preprocessor writes equal values to both ends, so a difference means that a row
            // was copied with a wrong width or offset. NaN never equals itself, so a row with NaN
            // at both ends has to be let through explicitly.
            if (first != last && !(std::isnan(first) && std::isnan(last)))
                throw std::runtime_error("feature row copied wrongly");
            // Expects features at 16-bit sample scale: a mean of 16384 scores 0.5 in column 0 and
            // 0.5 in column 1. The two columns add up to 1.
            scores->setValue({0, i, 0}, first / 32768.0);
            scores->setValue({0, i, 1}, 1.0 - first / 32768.0);
        }
        return {{"scores", MLFeatureValue(scores)}};
    };
}

std::string arrayJson(const std::string& name, const std::vector<std::int64_t>& shape,
                      const std::string& type = "float32") {
    return Json{{"name", name}, {"type", "multiArray"}, {"dataType", type}, {"shape", shape}}.dump();
}

// Declares a plain number where an array belongs, for tests of how a contract mismatch is handled.
std::string numberJson(const std::string& name) { return Json{{"name", name}, {"type", "double"}}.dump(); }

} // namespace

void registerVadFakeKinds() {
    static std::once_flag once;
    // Each model builder calls this function, so the once flag keeps repeated or parallel calls
    // from registering a name twice.
    std::call_once(once, [] {
        auto& registry = platform::coreml::MLModelKindRegistry::shared();
        const auto add = [&](const char* name, platform::coreml::MLFunctionKind::Factory factory) {
            registry.registerKind(name, std::make_shared<platform::coreml::MLFunctionKind>(std::move(factory)));
        };
        add("vad.fake.silero", sileroPredict);
        add("vqe.fake.delayLine", delayLine);
        add("fsmn.fake.preprocessor", fsmnPreprocessor);
        add("fsmn.fake.scorer", fsmnScorer);
    });
}

// Makes the kernel available outside the unnamed namespace, so that it can be used under another
// kind.
Predict delayLinePredict(const MLKindContext& context) { return delayLine(context); }

FakeModel sileroModel(const SileroSpec& spec) {
    registerVadFakeKinds();
    return FakeModel("vad.fake.silero")
        .input("audio_input", "float32", {1, 4160})
        .input("hidden_state", "float32", {1, 128})
        .input("cell_state", "float32", {1, 128})
        .output(spec.probabilityOutput, spec.probabilityDataType, {1, 1})
        .output(spec.hiddenOutput, "float32", {1, spec.hiddenOutputLength})
        .output(spec.cellOutput, "float32", {1, spec.cellOutputLength})
        .parameters(
            Json{{"probability", spec.probabilityOutput}, {"hidden", spec.hiddenOutput}, {"cell", spec.cellOutput}}
                .dump());
}

std::filesystem::path writeSileroModel(const std::filesystem::path& folder, const SileroSpec& spec) {
    return sileroModel(spec).writeCompiled(folder, std::string(norvox::ModelNames::VAD::sileroVad));
}

// One constant chunk of 4096 samples per entry, whose root mean square is the value itself. This
// holds for probabilities from 0 to 1.
std::vector<float> chunksScoring(const std::vector<float>& probabilities) {
    std::vector<float> samples;
    for (const auto p : probabilities)
        samples.insert(samples.end(), 4096, p);
    return samples;
}

FakeModel localVqeModel(const LocalVqeSpec& spec) {
    registerVadFakeKinds();
    // An explicit shape wins over samplesPerCall, and the reference follows the microphone unless
    // it has a shape of its own. This way a test can make just one of them wrong.
    const auto micShape = spec.micShape.empty() ? Shape{1, spec.samplesPerCall} : spec.micShape;
    const auto refShape = spec.refShape.empty() ? micShape : spec.refShape;
    FakeModel model(spec.kind);
    model.input(spec.micAndRef ? "mic" : "microphone", "float32", micShape)
        .input(spec.micAndRef ? "ref" : "reference", "float32", refShape);
    if (spec.delayState) model.input("in_delay", "float32", {1, delayLength});
    for (const auto& state : spec.extraStates)
        model.input("in_" + state, "float32", {1, 4});
    spec.enhancedIsArray ? model.output("enhanced", "float32", micShape) : model.outputJson(numberJson("enhanced"));
    if (spec.delayState && spec.delayOutput) {
        spec.delayOutputIsArray ? model.output("out_delay", "float32", {1, delayLength})
                                : model.outputJson(numberJson("out_delay"));
    }
    for (const auto& state : spec.extraStates)
        model.output("out_" + state, "float32", {1, 4});
    Json parameters = Json::object();
    // Written only when set, because the kernel takes the mere presence of the key as the wish to
    // fail.
    if (spec.failAtOrAbove) parameters["failAtOrAbove"] = *spec.failAtOrAbove;
    return model.parameters(parameters.dump());
}

std::filesystem::path writeLocalVqeModel(const std::filesystem::path& folder, norvox::LocalVqeVariant variant,
                                         norvox::LocalVqeChunk chunk, LocalVqeSpec spec) {
    // The chunk decides the call size and overwrites what the caller put in the spec, which is
    // taken by value for that reason. An explicit micShape still has priority.
    spec.samplesPerCall = norvox::samplesPerCall(chunk);
    const auto file = std::filesystem::path(norvox::ModelNames::LocalVQE::modelFile(variant, chunk));
    return localVqeModel(spec).writeCompiled(folder, file.stem().string());
}

std::filesystem::path writeFsmnModels(const std::filesystem::path& folder, const FsmnSpec& spec) {
    registerVadFakeKinds();
    auto preprocessor = FakeModel("fsmn.fake.preprocessor")
                            .input("waveform", "float32", {1, -1})
                            .output("features", "float32", {1, -1, spec.featureWidth})
                            .parameters(Json{{"hop", spec.hop}, {"width", spec.featureWidth}}.dump());
    Json buckets = Json::array();
    // The scorer accepts just these four row counts, each 400 wide whatever featureWidth says.
    // Shorter input therefore has to be padded to a bucket, and a different featureWidth makes the
    // two models disagree.
    for (const std::int64_t b : {512, 1024, 2048, 3072})
        buckets.push_back({1, b, 400});
    // The helper gives JSON text, so it is parsed again to add the enumerated shapes before the
    // input is declared.
    Json feats = Json::parse(arrayJson("feats", {1, -1, 400}));
    feats["shapeConstraint"] = {{"type", "enumerated"}, {"shapes", buckets}};
    Json parameters = Json::object();
    if (spec.rowLimit) parameters["rowLimit"] = *spec.rowLimit;
    auto scorer = FakeModel("fsmn.fake.scorer")
                      .inputJson(feats.dump())
                      .output("scores", "float32", {1, -1, 2})
                      .parameters(parameters.dump());
    const auto write = [&](const FakeModel& model, std::string_view name) {
        spec.asPackages ? model.writePackage(folder, std::string(name))
                        : model.writeCompiled(folder, std::string(name));
    };
    write(preprocessor, norvox::ModelNames::FsmnVad::preprocessor);
    write(scorer, norvox::ModelNames::FsmnVad::scorer);
    return folder;
}

// 160 samples per entry match the preprocessor's default hop, so frame i has the mean given in
// entry i. With another hop in FsmnSpec, frames and entries no longer line up.
std::vector<float> framesScoring(const std::vector<float>& silenceProbabilities) {
    std::vector<float> samples;
    for (const auto p : silenceProbabilities)
        samples.insert(samples.end(), 160, p);
    return samples;
}

} // namespace testsupport::vad
