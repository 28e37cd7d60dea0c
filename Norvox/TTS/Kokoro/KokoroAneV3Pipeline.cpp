/*
 * Runs a chain of Core ML models that leads from token ids to audio samples. The constructor opens
 * the models into a map under string keys, and synthesize looks them up there through a Call
 * object that lives for one synthesis and gathers its timings. Text encoding and durations come
 * first; the durations sum to a frame count that fixes the length of the arrays after them, then
 * alignment and prosody give the curves for the waveform stage. That stage either pads to a
 * decoder bucket and cuts back before the generator, or goes through the noise and vocoder models;
 * both may end in the shared tail model.
 */
#include "Norvox/TTS/Kokoro/KokoroAneV3Pipeline.hpp"

#include "Norvox/Foundation/MLArray/MLModel+Loading.hpp"
#include "Norvox/Foundation/MLArray/MLMultiArray+Extensions.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneV3Arrays.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneV3Error.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Uuid.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <set>

namespace norvox {
namespace {

using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using Units = platform::coreml::MLComputeUnits;
using DataType = platform::coreml::MLMultiArrayDataType;
using Arrays = std::map<std::string, std::shared_ptr<MLMultiArray>>;
using Models = std::map<std::string, std::shared_ptr<MLModel>>;
namespace arrays = KokoroAneV3Arrays;

constexpr std::int32_t largestTokenId = 177;
// At two F0 values per frame, 2000 frames give 4000 values, exactly the most that
// KokoroAneV3NativeSource accepts in one call. Raising this limit alone would make the fast path
// throw.
constexpr int largestFrameCount = 2000;
// Two F0 values per frame times 300 samples per value.
constexpr int samplesPerFrame = 600;
constexpr std::int64_t hiddenWidth = 768;
constexpr std::int64_t styleWidth = 128;
// A power of two within the half-precision range, so the conversion to float16 in filled() loses
// nothing.
constexpr float generatorWeight = 0.0009765625f; // 2^-10

[[noreturn]] void invalid(const std::string& message) { throw KokoroAneV3Error::invalidInput(message); }

// The bucket sizes of `folder`: "<prefix><N>.mlpackage" or ".mlmodelc" with a decimal N, each once, ascending.
std::vector<int> buckets(platform::files::FileSystem& files, const std::filesystem::path& folder,
                         const std::string& prefix) {
    // The set does two jobs: a size present both as package and as compiled bundle counts once,
    // and the ascending order is what lets firstFitting take its first hit as the smallest.
    std::set<int> found;
    for (const auto& entry : files.list(folder)) {
        const auto extension = entry.extension();
        const auto name = entry.stem().string();
        if ((extension != ".mlpackage" && extension != ".mlmodelc") || !name.starts_with(prefix)) continue;
        const auto digits = std::string_view(name).substr(prefix.size());
        int size = 0;
        // The whole rest of the name must be digits that fit an int. With the prefix
        // "KokoroAlbert_", "KokoroAlbert_128" gives 128, while "KokoroAlbert_128_v2" stops early
        // at the underscore and is skipped, as is a number too large for int.
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
        if (!digits.empty() && error == std::errc() && end == digits.data() + digits.size()) found.insert(size);
    }
    return {found.begin(), found.end()};
}

// Removes a temporary folder when it goes out of scope, ignoring failures.
class RemovedOnExit {
public:
    // Keeps a reference to the file system, which must outlive the guard. The path need not exist
    // yet, so a guard can be set up before the folder is written.
    RemovedOnExit(platform::files::FileSystem& files, std::filesystem::path path)
        : files_(files), path_(std::move(path)) {}
    // The exception has to be caught here: a destructor is noexcept by default, and one that
    // escaped would end the process, even while another error is being reported.
    ~RemovedOnExit() {
        try {
            platform::files::removeAll(files_, path_);
        } catch (const std::exception&) { // NOLINT(bugprone-empty-catch): a leftover temporary is harmless
        }
    }
    // One guard per folder; a copy would delete the folder when the first of the two went out of
    // scope.
    RemovedOnExit(const RemovedOnExit&) = delete;
    RemovedOnExit& operator=(const RemovedOnExit&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    platform::files::FileSystem& files_;
    std::filesystem::path path_;
};

// Compiles `package` and moves the result onto `compiled` through a uniquely named copy beside
// it; a concurrent process that placed the bundle first wins without error.
void compileInPlace(platform::files::FileSystem& files, const std::filesystem::path& package,
                    const std::filesystem::path& compiled) {
    const RemovedOnExit output(files, compileModelPackage(package));
    // The copy sits in the same folder as the target, so the rename needs no move across volumes,
    // and the random suffix keeps two processes from writing into each other's copy. The guard is
    // created before the copying starts, so a copy that fails halfway is removed too. A leftover
    // has the random part as its extension, so buckets() does not take it for a model.
    const RemovedOnExit copy(files, compiled.string() + "." + platform::Uuid::random().string());
    platform::files::copyTree(files, output.path(), copy.path());
    try {
        // The bundle appears under its final name in one step, after it has been fully copied.
        // Copying straight to that name would let another process find a half-written bundle and
        // try to load it.
        files.rename(copy.path(), compiled);
    } catch (const std::exception&) {
        // A failed rename is accepted when the target exists by now, since another process has
        // then put its own bundle there. For any other cause the original exception goes on to the
        // caller.
        if (!platform::files::exists(files, compiled)) throw;
    }
}

// Loads folder/<stem>.mlmodelc, compiling folder/<stem>.mlpackage first when only it is there.
std::shared_ptr<MLModel> open(platform::files::FileSystem& files, const std::filesystem::path& folder,
                              const std::string& stem, Units units, bool lowPrecision) {
    const auto compiled = folder / (stem + ".mlmodelc");
    const auto package = folder / (stem + ".mlpackage");
    platform::coreml::MLModelConfiguration configuration;
    configuration.setComputeUnits(units);
    configuration.setAllowLowPrecisionAccumulationOnGPU(lowPrecision);
    // An existing bundle is taken without a look at the package, so replacing a package has no
    // effect until the bundle beside it is deleted.
    if (!platform::files::exists(files, compiled)) {
        if (!platform::files::exists(files, package)) throw KokoroAneV3Error::missingModel(stem);
        compileInPlace(files, package, compiled);
    }
    return loadModelBundle(compiled, configuration);
}

// Relies on ascending sizes. With {64, 128, 256}, a need of 100 gives 128 and a need of exactly
// 128 also gives 128; 300 gives nothing, which sends the caller to the flexible model.
std::optional<int> firstFitting(const std::vector<int>& sizes, std::int64_t needed) {
    const auto found = std::find_if(sizes.begin(), sizes.end(), [&](int size) { return size >= needed; });
    if (found == sizes.end()) return std::nullopt;
    return *found;
}

// Builds an array whose first `ones` elements hold `value` and whose rest is zero. The order is
// row-major, so this makes a prefix mask for shapes with a single long axis: {1, 1, 400} with 250
// ones gives 250 ones, then 150 zeros. More ones than elements are clamped to the element count.
std::shared_ptr<MLMultiArray> filled(const MLMultiArray::Shape& shape, DataType type, std::int64_t ones,
                                     float value = 1.0f) {
    const auto count = shapeElementCount(shape).value_or(0);
    std::vector<float> values(static_cast<std::size_t>(count), 0.0f);
    std::fill_n(values.begin(), std::min(ones, count), value);
    return type == DataType::float16 ? arrays::float16Array(shape, values) : arrays::float32Array(shape, values);
}

// One synthesis: the models, the clock and the token, and the timings of its model calls.
class Call {
public:
    // Stores references, so the models, clock and token must outlive the call. It is meant as a
    // local of synthesize, where the pipeline's lock is held.
    Call(const Models& models, const platform::dispatch::Clock& clock, const platform::CancellationToken& token)
        : models_(models), clock_(clock), token_(token) {}

    // The reference stays valid because the map keeps shared ownership of the model and is not
    // changed after construction.
    const MLModel& model(const std::string& key) const {
        const auto found = models_.find(key);
        if (found == models_.end()) throw KokoroAneV3Error::missingModel(key);
        return *found->second;
    }

    // Runs one model with its inputs converted to the declared float types.
    std::shared_ptr<const platform::coreml::MLFeatureProvider> predict(const std::string& key, const Arrays& inputs) {
        const auto& m = model(key);
        // The clock starts before the inputs are converted, so a model's time includes its
        // conversions.
        const auto start = clock_.uptime();
        platform::coreml::MLDictionaryFeatureProvider::Dictionary features;
        for (const auto& [name, given] : inputs) {
            auto array = given;
            const auto* declared = m.modelDescription().inputDescription(name);
            // Conversion goes by what the model declares, so callers may pass either float width.
            // An input the model does not declare, or one declared with another element type, is
            // passed on as it is.
            if (declared && declared->multiArrayConstraint) {
                const auto type = declared->multiArrayConstraint->dataType;
                if (type == DataType::float16 && array->dataType() != type) {
                    array = arrays::float16Array(array->shape(), *array);
                } else if (type == DataType::float32 && array->dataType() != type) {
                    array = arrays::float32Array(array->shape(), *array);
                }
            }
            features.emplace(name, platform::coreml::MLFeatureValue(array));
        }
        // Checked after the conversions, directly before the costly step. A cancellation that
        // arrives during a prediction takes effect at the next predict, and a cancelled call
        // leaves no timing.
        token_.throwIfCancelled();
        auto outputs = m.prediction(platform::coreml::MLDictionaryFeatureProvider(std::move(features)));
        timings[key] = (clock_.uptime() - start) * 1000;
        return outputs;
    }

    // Public because synthesize adds the "NativeSource" time itself and moves the map into the
    // result at the end.
    std::map<std::string, double> timings;

private:
    const Models& models_;
    const platform::dispatch::Clock& clock_;
    const platform::CancellationToken& token_;
};

// The output `name`, or nothing when it is absent or holds no multi-array.
std::shared_ptr<MLMultiArray> optionalOutput(const platform::coreml::MLFeatureProvider& outputs,
                                             const std::string& name) {
    const auto value = outputs.featureValue(name);
    if (!value || value->type() != platform::coreml::MLFeatureType::multiArray) return nullptr;
    return value->multiArrayValue();
}

// The strict form of optionalOutput, for outputs without which the synthesis cannot go on.
std::shared_ptr<MLMultiArray> output(const platform::coreml::MLFeatureProvider& outputs, const std::string& name) {
    auto array = optionalOutput(outputs, name);
    if (!array) throw KokoroAneV3Error::missingOutput(name);
    return array;
}

// Gives a float16 array whatever float type the model returned. For arrays that later go to
// resizeTime this is required, since it refuses other types.
std::shared_ptr<MLMultiArray> float16Copy(const platform::coreml::MLFeatureProvider& outputs, const std::string& name) {
    const auto array = output(outputs, name);
    return arrays::float16Array(array->shape(), *array);
}

[[noreturn]] void unexpectedSize(const std::string& name) { invalid("Unexpected size of model output '" + name + "'"); }

// Frames per token: each duration zero or positive, finite and at most 2000, rounded (halves
// away from zero) and at least 1. The limit is checked in floating point, before any conversion.
std::vector<std::int32_t> framesPerToken(const std::vector<float>& durations) {
    std::vector<std::int32_t> frames;
    frames.reserve(durations.size());
    for (const float value : durations) {
        // Written as a negated acceptance test so that NaN fails: it is neither equal to 0 nor
        // greater than 0. The upper bound has to come before the cast below, because converting a
        // float outside the integer's range is undefined behaviour.
        if (!(value == 0 || (value > 0 && std::isfinite(value))) || value > static_cast<float>(largestFrameCount))
            invalid("Invalid predicted durations");
        // 0 and 0.4 become 1, 2.5 becomes 3 and 2000 stays 2000. The minimum of 1 means no token
        // vanishes from the alignment.
        frames.push_back(std::max<std::int32_t>(1, static_cast<std::int32_t>(std::round(value))));
    }
    return frames;
}

// The generator's inputs, by the inputs its model declares.
Arrays generatorInputs(const MLModel& generator, const std::shared_ptr<MLMultiArray>& features,
                       const std::shared_ptr<MLMultiArray>& harmonics, std::span<const float> style,
                       const std::shared_ptr<MLMultiArray>& timbre, std::int64_t frames) {
    const auto& description = generator.modelDescription();
    // The number of spectrum columns: 600 samples per frame at a hop of 5 give 120 columns, plus
    // the one extra frame that spectrum() adds. For 100 frames that is 60000 samples and 12001
    // columns.
    const auto sourceLength = 120 * frames + 1;
    Arrays inputs;
    // Two input layouts are supported, told apart by whether the model declares "ref_s". The first
    // takes the whole 256-value style and explicit masks, the second just the timbre half.
    if (description.inputDescription("ref_s")) {
        // The masks are all ones because the features have already been cut to the true length and
        // hold no padding. Their lengths follow three time resolutions: 2, 20 and 120 steps per
        // frame, the last with the extra column.
        inputs = {{"x_pre", features},
                  {"har", harmonics},
                  {"ref_s", arrays::float32Array({1, 256}, style)},
                  {"mask", filled({1, 1, 2 * frames}, DataType::float32, 2 * frames)},
                  {"mask_x10", filled({1, 1, 20 * frames}, DataType::float32, 20 * frames)},
                  {"mask_x60", filled({1, 1, sourceLength}, DataType::float32, sourceLength)}};
    } else {
        inputs = {{"features", features}, {"har", harmonics}, {"style_timbre", timbre}};
    }
    // Independent of the layout chosen above: either kind of generator may declare these weights
    // as well.
    if (const auto* weights = description.inputDescription("weights_x10")) {
        const auto& shape =
            weights->multiArrayConstraint ? weights->multiArrayConstraint->shape : MLMultiArray::Shape{};
        // Guards the read of shape[1] below; a missing array constraint yields an empty shape and
        // is refused here too.
        if (shape.size() < 2) invalid("Unexpected shape of model input 'weights_x10'");
        // The time axis may be last or in the middle. A declared second dimension of 1 selects {1,
        // 1, length}, anything else {1, length, 1}. The layout read from "weights_x10" is used for
        // "weights_x60" as well.
        const bool channelsFirst = shape[1] == 1;
        const auto layout = [&](std::int64_t length) {
            return channelsFirst ? MLMultiArray::Shape{1, 1, length} : MLMultiArray::Shape{1, length, 1};
        };
        inputs["weights_x10"] = filled(layout(20 * frames), DataType::float16, 20 * frames, generatorWeight);
        inputs["weights_x60"] = filled(layout(sourceLength), DataType::float16, sourceLength, generatorWeight);
    }
    return inputs;
}

} // namespace

// Opens the models up front, so synthesize does no loading and a missing file shows at
// construction. The clock is kept by reference and must outlive the pipeline.
KokoroAneV3Pipeline::KokoroAneV3Pipeline(platform::files::FileSystem& files, const std::filesystem::path& base,
                                         const std::filesystem::path& fast, const std::filesystem::path& decoder,
                                         const platform::dispatch::Clock& clock)
    : source_(KokoroAneV3NativeSource::load(files, fast / "native-source.json")), clock_(clock) {
    albertBuckets_ = buckets(files, fast, "KokoroAlbert_");
    decoderBuckets_ = buckets(files, decoder, "KokoroDecoderPre_");
    if (albertBuckets_.empty() || decoderBuckets_.empty()) throw KokoroAneV3Error::missingModel("Static buckets");
    struct BaseModel {
        const char* key;
        const char* stem;
        Units units;
    };
    // The keys on the left are the names synthesize asks for and the ones that appear in the
    // timings; the stems are the file names and may differ, as with "Prosody" and
    // "KokoroProsody_v2". A renamed key must change in both places, or the lookup throws
    // missingModel during synthesis.
    for (const auto& m : {BaseModel{"Albert", "KokoroAlbert", Units::cpuAndNeuralEngine},
                          BaseModel{"PostAlbert", "KokoroPostAlbert", Units::cpuAndNeuralEngine},
                          BaseModel{"Alignment", "KokoroAlignment", Units::cpuAndNeuralEngine},
                          BaseModel{"Prosody", "KokoroProsody_v2", Units::cpuAndNeuralEngine},
                          BaseModel{"Noise", "KokoroNoise_v2", Units::cpuAndGPU},
                          BaseModel{"Vocoder", "KokoroVocoder", Units::cpuAndNeuralEngine},
                          BaseModel{"Tail", "KokoroTail_v2", Units::cpuAndGPU}}) {
        models_[m.key] = open(files, base, m.stem, m.units, true);
    }
    // The size becomes part of the key, for example "Albert_128", which synthesize rebuilds from
    // the bucket it picks.
    for (const int size : albertBuckets_) {
        const auto n = std::to_string(size);
        models_["Albert_" + n] = open(files, fast, "KokoroAlbert_" + n, Units::cpuAndNeuralEngine, false);
    }
    for (const int size : decoderBuckets_) {
        const auto n = std::to_string(size);
        models_["Decoder_" + n] = open(files, decoder, "KokoroDecoderPre_" + n, Units::cpuAndNeuralEngine, false);
    }
    models_["SourceGenerator"] = open(files, fast, "KokoroSourceGenerator", Units::cpuAndGPU, false);
}

// Validates, then runs the stages in order, each fed by the outputs of earlier ones. An error or a
// cancellation at any stage leaves by exception, so no partial result is returned.
KokoroAneV3Pipeline::Result KokoroAneV3Pipeline::synthesize(std::span<const std::int32_t> inputIds,
                                                            std::span<const float> style, float speed,
                                                            const platform::CancellationToken& token) const {
    const bool idsValid =
        inputIds.size() >= 2 && inputIds.size() <= 512 &&
        std::all_of(inputIds.begin(), inputIds.end(), [](std::int32_t id) { return id >= 0 && id <= largestTokenId; });
    const bool styleValid =
        style.size() == 256 && std::all_of(style.begin(), style.end(), [](float v) { return std::isfinite(v); });
    // The bounds are the smallest positive and the largest finite half-precision numbers. The
    // speed is passed as float16, where a smaller value could round to zero and a larger one to
    // infinity.
    const bool speedValid = std::isfinite(speed) && speed >= 0x1p-24f && speed <= 65504.0f;
    if (!idsValid || !styleValid || !speedValid)
        invalid("Expected 2...512 valid tokens, finite 256-value style and positive speed");

    // Taken after validation, so a bad request fails at once instead of waiting for a running
    // synthesis. The token is not looked at while waiting here.
    const std::lock_guard hold(lock_);
    Call call(models_, clock_, token);
    const auto n = static_cast<std::int64_t>(inputIds.size());
    const auto ids = arrays::int32Array({1, n}, inputIds);
    const auto ones = arrays::int32Array({1, n}, std::vector<std::int32_t>(inputIds.size(), 1));
    // The second half of the row, values 128 to 255, steers durations and prosody; the first half,
    // below, goes to the waveform models.
    const auto styleS = arrays::float16Array({1, styleWidth}, style.subspan(styleWidth, styleWidth));
    const auto timbre = arrays::float16Array({1, styleWidth}, style.first(styleWidth));
    const auto speedArray = arrays::float16Array({1}, std::vector<float>{speed});

    // Text encoder: the smallest bucket that fits, else the flexible model.
    std::shared_ptr<MLMultiArray> bertDur;
    if (const auto bucket = firstFitting(albertBuckets_, n)) {
        std::vector<std::int32_t> padded(inputIds.begin(), inputIds.end());
        // Pads with id 0; the mask marks the first n positions with 1 and the padding with 0.
        padded.resize(static_cast<std::size_t>(*bucket), 0);
        std::vector<std::int32_t> mask(static_cast<std::size_t>(*bucket), 0);
        std::fill_n(mask.begin(), n, 1);
        const auto outputs = call.predict("Albert_" + std::to_string(*bucket),
                                          {{"input_ids", arrays::int32Array({1, *bucket}, padded)},
                                           {"attention_mask", arrays::int32Array({1, *bucket}, mask)}});
        auto values = arrays::readFloats(*output(*outputs, "bert_dur"));
        // The size is checked before the cut because resize would otherwise fill a short output
        // with zeros and hide the error.
        if (values.size() < static_cast<std::size_t>(n * hiddenWidth)) unexpectedSize("bert_dur");
        // Tokens are the outer axis, so the real rows come first and dropping the end removes just
        // the padding. With 100 tokens in a bucket of 128, 98304 values shrink to 76800, that is
        // 100 rows of 768.
        values.resize(static_cast<std::size_t>(n * hiddenWidth));
        bertDur = arrays::float16Array({1, n, hiddenWidth}, values);
    } else {
        const auto outputs = call.predict("Albert", {{"input_ids", ids}, {"attention_mask", ones}});
        bertDur = float16Copy(*outputs, "bert_dur");
    }

    // Durations.
    const auto post = call.predict("PostAlbert", {{"bert_dur", bertDur},
                                                  {"input_ids", ids},
                                                  {"attention_mask", ones},
                                                  {"style_s", styleS},
                                                  {"speed", speedArray}});
    const auto durations = arrays::readFloats(*output(*post, "duration"));
    if (durations.size() != inputIds.size()) unexpectedSize("duration");
    auto frames = framesPerToken(durations);
    // Each token has at least one frame, so the total is never below the token count. Single
    // durations within the limit can still exceed it together: 1200, 700 and 200 make 2100, which
    // is refused.
    std::int64_t total = 0;
    for (const auto f : frames)
        total += f;
    if (total < 2 || total > largestFrameCount) invalid("Audio exceeds 2000-frame limit");

    // Alignment and prosody.
    const auto aligned = call.predict("Alignment", {{"pred_dur", arrays::int32Array({1, n}, frames)},
                                                    {"d", float16Copy(*post, "d")},
                                                    {"t_en", float16Copy(*post, "t_en")}});
    const auto asr = float16Copy(*aligned, "asr");
    const auto en = float16Copy(*aligned, "en");
    const auto prosody = call.predict("Prosody", {{"en", en}, {"style_s", styleS}});
    const auto f0Output = output(*prosody, "F0");
    // Two values per frame are assumed by the lengths below, and this check also keeps the curve
    // within the native source's limit of 4000 values.
    if (f0Output->count() != 2 * total) unexpectedSize("F0");
    // The decoder and vocoder get this float16 copy, while the native source and the noise model
    // read the output in the type the model gave it.
    const auto f0 = arrays::float16Array(f0Output->shape(), *f0Output);
    const auto noiseCurve = float16Copy(*prosody, "N");

    Result result;
    std::shared_ptr<MLMultiArray> audio;
    std::shared_ptr<MLMultiArray> xPre;
    // Chosen by the frame total, not the token count, so a short text spoken slowly can outgrow
    // the buckets and take the flexible path.
    if (const auto decoderBucket = firstFitting(decoderBuckets_, total)) {
        result.usedFastVocoder = true;
        const auto sourceStart = clock_.uptime();
        const auto spectrum = source_.spectrum(source_.waveform(arrays::readFloats(*f0Output)));
        // The shape matches what spectrum() returns: 600 × total samples give 22 rows of 120 ×
        // total + 1 values.
        const auto harmonics = arrays::float32Array({1, 22, 120 * total + 1}, spectrum);
        call.timings["NativeSource"] = (clock_.uptime() - sourceStart) * 1000;

        const auto d = static_cast<std::int64_t>(*decoderBucket);
        // Stretches the inputs to the bucket's fixed size. For 250 frames in a bucket of 400,
        // "asr" grows from 250 to 400 steps, the two curves from 500 to 800, and the mask holds
        // 250 ones and then 150 zeros.
        const auto decoded =
            call.predict("Decoder_" + std::to_string(d), {{"asr", resizeTime(*asr, d)},
                                                          {"F0_curve", resizeTime(*f0, 2 * d)},
                                                          {"N_pred", resizeTime(*noiseCurve, 2 * d)},
                                                          {"style_timbre", timbre},
                                                          {"mask", filled({1, 1, d}, DataType::float16, total)}});
        // Cuts the padding off again, at two steps per frame, so the generator works on the true
        // length: 500 steps for 250 frames.
        const auto features = resizeTime(*output(*decoded, "features"), 2 * total);
        const auto generated = call.predict("SourceGenerator", generatorInputs(call.model("SourceGenerator"), features,
                                                                               harmonics, style, timbre, total));
        // The generator may return finished audio under either of two names, or the intermediate
        // "x_pre" that still needs the tail model. With none of the three, output() throws
        // missingOutput.
        audio = optionalOutput(*generated, "audio");
        if (!audio) audio = optionalOutput(*generated, "waveform");
        if (!audio) xPre = output(*generated, "x_pre");
    } else {
        const auto noise =
            call.predict("Noise", {{"F0_curve", arrays::float32Array(f0Output->shape(), *f0Output)},
                                   {"style_timbre", arrays::float32Array({1, styleWidth}, style.first(styleWidth))}});
        const auto vocoded = call.predict("Vocoder", {{"asr", asr},
                                                      {"F0_curve", f0},
                                                      {"N_pred", noiseCurve},
                                                      {"style_timbre", timbre},
                                                      {"x_source_0", float16Copy(*noise, "x_source_0")},
                                                      {"x_source_1", float16Copy(*noise, "x_source_1")}});
        xPre = output(*vocoded, "x_pre");
    }
    // Reached from the vocoder path each time, and from the fast path just when its generator gave
    // no audio.
    if (xPre) {
        const auto tail = call.predict("Tail", {{"x_pre", arrays::float32Array(xPre->shape(), *xPre)}});
        audio = output(*tail, "audio");
    }

    result.samples = arrays::readFloats(*audio);
    // The last check before samples leave the pipeline: exactly 600 per frame, so 250 frames need
    // 150000, and no NaN or infinity.
    if (result.samples.size() != static_cast<std::size_t>(samplesPerFrame * total) ||
        !std::all_of(result.samples.begin(), result.samples.end(), [](float v) { return std::isfinite(v); })) {
        invalid("Invalid audio output");
    }
    result.acousticFrames = static_cast<int>(total);
    // Moved last, since the frame counts were still needed as the alignment input above.
    result.predictedDurations = std::move(frames);
    result.timings = std::move(call.timings);
    return result;
}

// Works on the last axis and leaves the channels alone, so the same code serves both padding and
// cutting.
std::shared_ptr<MLMultiArray> KokoroAneV3Pipeline::resizeTime(const MLMultiArray& array, std::int64_t length) {
    const auto& shape = array.shape();
    if ((shape.size() != 2 && shape.size() != 3) || shape[0] != 1 || array.dataType() != DataType::float16 ||
        length < 1) {
        invalid("Invalid resize shape");
    }
    auto resized = shape;
    resized.back() = length;
    auto out = std::make_shared<MLMultiArray>(resized, DataType::float16);
    const auto channels = shape.size() == 3 ? shape[1] : 1;
    // In elements, not bytes. The source may have gaps between its rows, so its strides are used
    // for reading, while the new array is written as tightly packed rows. Rank 2 has a single
    // channel with index 0, for which the stride does not matter.
    const auto channelStride = shape.size() == 3 ? array.strides()[1] : 0;
    const auto timeStride = array.strides().back();
    // When the array grows, the loop writes just the old steps of each row; the padding is
    // whatever the new array starts with, so it relies on fresh arrays being zeroed.
    const auto steps = std::min(length, shape.back());
    const auto* in = static_cast<const std::uint16_t*>(array.dataPointer());
    auto* to = static_cast<std::uint16_t*>(out->dataPointer());
    for (std::int64_t c = 0; c < channels; ++c) {
        // For shape {1, 3, 4} grown to length 6, step 2 of channel 1 is read at 1 × 4 + 2 = 6 in a
        // packed source and written at 1 × 6 + 2 = 8.
        for (std::int64_t k = 0; k < steps; ++k)
            to[c * length + k] = in[c * channelStride + k * timeStride];
    }
    return out;
}

} // namespace norvox
