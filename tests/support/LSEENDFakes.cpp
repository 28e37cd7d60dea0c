/*
 * Provides a fake Core ML model that turns mel features into speaker probabilities by simple
 * arithmetic, so tests can foresee its answers. The small configuration supplies the metadata,
 * from which come the tensor shapes, the tone bands and the parameters stored with the model. Once
 * the kind is registered, its factory copies those parameters and makes an in-flight counter that
 * the predictions of the resulting callable share. A prediction measures the level in each
 * speaker's band, and returns the state arrays raised by a step that also tells whether
 * predictions overlapped.
 */
#include "tests/support/LSEENDFakes.hpp"

#include "Norvox/Foundation/Audio/AudioMelSpectrogram.hpp"
#include "platform/core/Json.hpp"
#include "platform/coreml/MLKernelCall.hpp"
#include "platform/coreml/MLKindContext.hpp"
#include "tests/support/FakeKindSupport.hpp"
#include "tests/support/SpeakerTones.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testsupport::lseend {
namespace {

using platform::Json;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLKernelCall;
using platform::coreml::MLKernelOutputs;
using platform::coreml::MLKindContext;
using platform::coreml::MLMultiArray;
using DataType = platform::coreml::MLMultiArrayDataType;

// An absolute mel level, which keeps quiet input from counting as speech even where one band is
// the loudest.
constexpr float presenceLevel = 2.0f;
constexpr float leakageShare = 0.6f; // of the loudest band's level

// The sizes are kept tiny but fit together: one output frame spans subsampling 10 times hop_length
// 80 = 800 samples, which is the 0.1 s given here at a rate of 8000.
Json smallConfigJson(std::int64_t convDelay) {
    return Json{{"chunk_size", 10},
                {"frame_duration_seconds", 0.1},
                {"max_speakers", 4},
                {"sample_rate", sampleRate},
                {"max_nspks", 4},
                {"hop_length", 80},
                {"win_length", 200},
                {"n_mels", 23},
                {"context_size", 7},
                {"subsampling", 10},
                {"conv_delay", convDelay},
                {"n_units", 8},
                {"n_heads", 2},
                {"enc_n_layers", 1},
                {"dec_n_layers", 1},
                {"conv_kernel_size", 3}};
}

// The mel band in which each speaker's tone is strongest.
std::vector<std::int64_t> toneBands(const norvox::LSEENDMetadata& m) {
    const auto nFFT = static_cast<int>(m.nFFT());
    const auto bank = norvox::AudioMelSpectrogram::createMelFilterbank(
        nFFT, static_cast<int>(m.nMels), static_cast<int>(m.sampleRate), 0, static_cast<float>(m.sampleRate) / 2);
    std::vector<std::int64_t> bands;
    for (double frequency : diarization::speakerFrequencies) {
        // Nearest FFT bin to the tone. For example, 500 Hz at a rate of 8000 with an nFFT of 256
        // falls on bin 16.
        const auto bin = static_cast<std::size_t>(std::lround(frequency / static_cast<double>(m.sampleRate) * nFFT));
        std::int64_t best = 0;
        for (std::size_t band = 0; band < bank.size(); ++band) {
            // The strict comparison keeps the lowest band on a tie, and band 0 if no band has
            // weight at this bin.
            if (bank[band][bin] > bank[static_cast<std::size_t>(best)][bin]) best = static_cast<std::int64_t>(band);
        }
        bands.push_back(best);
    }
    return bands;
}

// The state input plus `step`, element by element, as a packed array of the same shape.
std::shared_ptr<MLMultiArray> advanced(const MLMultiArray& state, double step) {
    // A fresh array leaves the caller's state untouched. Whole-number steps stay exact in float32
    // up to 16,777,216.
    auto next = std::make_shared<MLMultiArray>(state.shape(), DataType::float32);
    for (std::int64_t i = 0; i < state.count(); ++i)
        next->setValue(i, state.value(i) + step);
    return next;
}

// Whether another prediction of the same loaded model ran during a pause of `micros`.
bool overlapped(std::atomic<int>& inFlight, std::int64_t micros) {
    // Without a probe time the counter is never touched and the prediction does not sleep.
    if (micros <= 0) return false;
    // fetch_add gives the count before this call, so a later arrival sees the earlier one at once.
    // The earlier one notices the later only by reading the counter after its sleep, while its own
    // entry still counts, hence the comparison with 1 there.
    bool overlap = inFlight.fetch_add(1) > 0;
    std::this_thread::sleep_for(std::chrono::microseconds(micros));
    overlap = overlap || inFlight.load() > 1;
    inFlight.fetch_sub(1);
    return overlap;
}

MLKernelOutputs predict(const MLKernelCall& call, const Json& parameters, std::atomic<int>& inFlight) {
    // The step leaves a trace in the states: from zero, three predictions of which one overlapped
    // give 1 + 1 + 1001 = 1003, so the thousands count overlaps and the rest counts calls.
    const double step = overlapped(inFlight, parameters.value("overlapProbeMicroseconds", std::int64_t{0})) ? 1001 : 1;
    const auto& features = call.inputArray("features");
    const auto context = parameters.at("contextSize").get<std::int64_t>();
    const auto subsampling = parameters.at("subsampling").get<std::int64_t>();
    const auto bands = parameters.at("toneBands").get<std::vector<std::int64_t>>();
    // Only the length of the mask is used, as the number of output frames; its values are not
    // read.
    const auto chunk = call.inputArray("valid_mask").count();
    const auto frames = features.shape()[1];
    const auto speakers = static_cast<std::int64_t>(bands.size());
    fakes::FloatReader mel(features, "features");

    auto probs = std::make_shared<MLMultiArray>(MLMultiArray::Shape{1, chunk, speakers}, DataType::float32);
    bool everyoneSpoke = false;
    std::vector<float> levels(static_cast<std::size_t>(speakers));
    for (std::int64_t f = 0; f < chunk; ++f) {
        // Output frame f averages the mel frames that follow the left context. With context 7 and
        // subsampling 10, frame 0 covers 7 to 16 and frame 9 covers 97 to 106; the end is clipped
        // to the frames present.
        const auto first = context + f * subsampling;
        const auto last = std::min(frames, first + subsampling);
        for (std::int64_t k = 0; k < speakers; ++k) {
            float sum = 0;
            for (std::int64_t t = first; t < last; ++t)
                sum += mel.at(0, t, bands[static_cast<std::size_t>(k)]);
            // A window wholly past the input has nothing to sum, and the floor of 1 then gives
            // level 0 instead of a division by zero or a negative count.
            levels[static_cast<std::size_t>(k)] = sum / static_cast<float>(std::max<std::int64_t>(1, last - first));
        }
        // A band counts above the presence level and near the loudest band, so a loud tone's
        // leakage into its neighbours' bands is no speaker.
        const float loudest = *std::max_element(levels.begin(), levels.end());
        bool all = true;
        for (std::int64_t k = 0; k < speakers; ++k) {
            const float level = levels[static_cast<std::size_t>(k)];
            // Both conditions must hold, so the smaller margin decides. With levels 10, 7 and 5
            // the share of the loudest is 6: 7 gives min(5, 1) = 1 and a probability near 0.98,
            // while 5 gives min(3, -1) = -1 and near 0.02. Margin 0 maps to exactly 0.5.
            const float margin = std::min(level - presenceLevel, level - leakageShare * loudest);
            all = all && margin > 0;
            probs->setValue({0, f, k}, 1.0 / (1.0 + std::exp(-4.0 * margin)));
        }
        // One frame in which all bands count is enough; speakers who are active in different
        // frames do not set this.
        everyoneSpoke = everyoneSpoke || all;
    }
    // Thrown before any output is built, so a failing prediction hands back no advanced states.
    if (everyoneSpoke && parameters.value("failWhenAllSpeak", false)) {
        throw std::runtime_error("lseend.fake: every speaker at once");
    }
    MLKernelOutputs outputs{{"probs", MLFeatureValue(probs)}};
    // These names must match the inputs and "_new" outputs declared in lseendModel.
    for (const auto* name : {"enc_kv", "enc_scale", "enc_conv_cache", "cnn_window", "dec_kv", "dec_scale"})
        outputs.emplace(std::string(name) + "_new", MLFeatureValue(advanced(call.inputArray(name), step)));
    return outputs;
}

} // namespace

// The value is JSON text, not a plain string: "12" sets a number, and a string needs its own
// quotes. No value removes the key, and an empty key leaves the configuration as it is.
std::string smallConfig(std::int64_t convDelay, const std::string& key, const std::optional<std::string>& value) {
    auto json = smallConfigJson(convDelay);
    if (!key.empty()) {
        if (value) {
            json[key] = Json::parse(*value);
        } else {
            json.erase(key);
        }
    }
    return json.dump();
}

norvox::LSEENDMetadata smallMetadata(std::int64_t convDelay) {
    return norvox::LSEENDMetadata::decode(smallConfig(convDelay));
}

void registerLSEENDFakeKind() {
    static std::once_flag once;
    // Registration happens once per process, so each test may call this freely, also from several
    // threads.
    std::call_once(once, [] {
        fakes::registerKinds({{"lseend.fake", [](const MLKindContext& context) {
                                   // An atomic cannot be copied, so the counter is held by a
                                   // shared pointer: copies of the returned callable count
                                   // together, while another run of this factory starts its own
                                   // counter.
                                   auto inFlight = std::make_shared<std::atomic<int>>(0);
                                   // A copy of the parameters: the context lives only for this call.
                                   return
                                       [parameters = Json(context.parameters()), inFlight](const MLKernelCall& call) {
                                           return predict(call, parameters, *inFlight);
                                       };
                               }}});
    });
}

FakeModel lseendModel(const LSEENDFakeSpec& spec) {
    // Shapes and parameters follow the small configuration even when spec.config replaces the
    // embedded text, so a test can pair odd metadata with a well-formed model.
    const auto m = smallMetadata(spec.convDelay);
    // predict reads these keys by name, so a renamed key has to change in both places.
    Json parameters{{"contextSize", m.contextSize},
                    {"subsampling", m.subsampling},
                    {"toneBands", toneBands(m)},
                    {"failWhenAllSpeak", spec.failWhenAllSpeak},
                    {"overlapProbeMicroseconds", spec.overlapProbeMicroseconds}};
    Json creatorDefined = Json::object();
    // Three cases: an unset spec.config embeds the small configuration, a set one holding text
    // embeds that text as given, and a set one holding nothing leaves "config" out altogether.
    const auto config = spec.config ? *spec.config : std::optional<std::string>(smallConfig(spec.convDelay));
    if (config) creatorDefined["config"] = *config;
    const auto h = m.headDim();
    FakeModel model("lseend.fake");
    // Each state has the same shape as its "_new" output, because predict copies the input's shape
    // and a caller feeds the result back in. The decoder's "dec_kv" has maxNspks entries on its
    // second axis where the encoder's has 1, and the width of "cnn_window" grows with convDelay.
    model.input("features", "float32", {1, m.melFrames(), m.nMels})
        .input("enc_kv", "float32", {m.encNLayers, 1, m.nHeads, h, h})
        .input("enc_scale", "float32", {m.encNLayers, 1})
        .input("enc_conv_cache", "float32", {m.encNLayers, 1, m.convKernelSize, m.nUnits})
        .input("cnn_window", "float32", {1, m.nUnits, 2 * m.convDelay})
        .input("dec_kv", "float32", {m.decNLayers, m.maxNspks, m.nHeads, h, h})
        .input("dec_scale", "float32", {m.decNLayers, 1})
        .input("valid_mask", "float32", {m.chunkSize})
        .output("probs", "float32", {1, m.chunkSize, m.maxSpeakers})
        .output("enc_kv_new", "float32", {m.encNLayers, 1, m.nHeads, h, h})
        .output("enc_scale_new", "float32", {m.encNLayers, 1})
        .output("enc_conv_cache_new", "float32", {m.encNLayers, 1, m.convKernelSize, m.nUnits})
        .output("cnn_window_new", "float32", {1, m.nUnits, 2 * m.convDelay})
        .output("dec_kv_new", "float32", {m.decNLayers, m.maxNspks, m.nHeads, h, h})
        .output("dec_scale_new", "float32", {m.decNLayers, 1})
        .parameters(parameters.dump())
        .metadata(Json{{"creatorDefined", creatorDefined}}.dump());
    return model;
}

std::filesystem::path writeLSEENDModel(const std::filesystem::path& folder, const LSEENDFakeSpec& spec,
                                       const std::string& name) {
    // lseendModel does not register the kind itself, so a caller that uses it directly has to do
    // this step too.
    registerLSEENDFakeKind();
    return lseendModel(spec).writeCompiled(folder, name);
}

} // namespace testsupport::lseend
