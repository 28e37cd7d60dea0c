/*
 * Writes a set of fake speech synthesis models that all share one kind and differ only in their
 * parameters. Each stage's JSON holds a role, which selects the arithmetic in compute, and a key,
 * under which the call is logged. Outputs are simple functions of the inputs or plain constants,
 * so a test can tell from a value where it came from. The log belongs to the process and not to a
 * model, so calls from earlier tests stay in it until CallLog::reset.
 */
#include "tests/support/StyleTTS2Fakes.hpp"

#include "platform/core/Json.hpp"
#include "platform/coreml/MLFeatureValue.hpp"
#include "platform/coreml/MLKernelCall.hpp"
#include "platform/coreml/MLKindContext.hpp"
#include "tests/support/FakeCallRecorder.hpp"
#include "tests/support/FakeKindSupport.hpp"
#include "tests/support/G2PFakes.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>

namespace testsupport::styletts2 {
namespace {

using platform::Json;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLKernelCall;
using platform::coreml::MLKernelOutputs;
using platform::coreml::MLKindContext;
using platform::coreml::MLMultiArray;
using DataType = platform::coreml::MLMultiArrayDataType;
using Shape = MLMultiArray::Shape;

// Created on first use and shared by all fake stages, which puts the calls of different models
// into one common log.
fakes::FakeCallRecorder& recorder() {
    static fakes::FakeCallRecorder instance;
    return instance;
}

// The function is given the flat element index, last axis fastest; compute recovers positions and
// channels from it by division and remainder.
std::shared_ptr<MLMultiArray> array(Shape shape, const std::function<double(std::int64_t)>& value) {
    return fakes::filledArray(std::move(shape), DataType::float32, value);
}

std::int64_t integer(const Json& p, const char* name) { return p.at(name).get<std::int64_t>(); }

// The logits of frame count k over `bins` bins: sigmoids summing to k.
double logit(std::int64_t bin, std::int64_t frames) { return bin < frames ? 40.0 : -40.0; }

// Each branch fills the outputs its stage declares in writeBundles, so names must be changed in
// both places. An unknown role gives an empty result.
MLKernelOutputs compute(const std::string& role, const Json& p, const MLKernelCall& call) {
    MLKernelOutputs out;
    const auto put = [&](const std::string& name, std::shared_ptr<MLMultiArray> value) {
        out.emplace(name, MLFeatureValue(std::move(value)));
    };
    if (role == "text_encoder") {
        const auto& tokens = call.inputArray("tokens");
        const auto n = tokens.shape()[1];
        const auto channels = integer(p, "textChannels");
        // Token plus 1000 times the channel: with n = 5, element 7 is channel 1, position 2, and
        // holds tokens[2] + 1000.
        put("t_en", array({1, channels, n}, [&](std::int64_t i) {
                const std::int64_t channel = i / n;
                return tokens.value(i % n) + 1000.0 * static_cast<double>(channel);
            }));
    } else if (role == "bert") {
        const auto& tokens = call.inputArray("tokens");
        const auto t = tokens.shape()[1];
        const auto cb = integer(p, "bertDurChannels");
        const auto cd = integer(p, "dEnChannels");
        // Without the option d_en has one position per token. A larger value adds positions that
        // count as token 0, a smaller one cuts tokens off.
        const auto positions = p.contains("dEnPositions") ? integer(p, "dEnPositions") : t;
        // Half the token id, repeated over all cb channels of its position.
        put("bert_dur", array({1, t, cb}, [&](std::int64_t i) { return tokens.value(i / cb) / 2.0; }));
        put("d_en", array({1, cd, positions}, [&](std::int64_t i) {
                const auto position = i % positions;
                const std::int64_t channel = i / positions;
                return (position < t ? tokens.value(position) : 0.0) + 10.0 * static_cast<double>(channel);
            }));
    } else if (role == "ref_encoder") {
        const auto& mel = call.inputArray("mel");
        double sum = 0;
        for (std::int64_t i = 0; i < mel.count(); ++i)
            sum += mel.value(i);
        // The count is raised to at least 1 so that an empty mel gives a mean of 0 instead of a
        // division by zero.
        const double mean = sum / static_cast<double>(std::max<std::int64_t>(mel.count(), 1));
        // Neighbouring entries differ by 0.001, which shows what part of the vector a later stage
        // received: entry 128 is the mean plus 0.128.
        put("ref_s", array({1, 256}, [&](std::int64_t i) { return mean + static_cast<double>(i) / 1000.0; }));
    } else if (role == "sampler") {
        const auto& noise = call.inputArray("noise_init");
        // Repeats the 256 noise values for as long as the output is, so entry 256 equals entry 0.
        put("s_pred", array({1, integer(p, "samplerValues")}, [&](std::int64_t i) { return noise.value(i % 256); }));
    } else if (role == "duration") {
        const auto& dEn = call.inputArray("d_en");
        const auto n = dEn.shape()[2];
        const auto cp = integer(p, "prosodyChannels");
        // The scripted frame count of each token. The list must not be empty, since both its
        // largest entry and a remainder by its size are taken.
        const auto frames = p.at("frames").get<std::vector<std::int64_t>>();
        const auto bins = std::max<std::int64_t>(*std::max_element(frames.begin(), frames.end()), 1);
        const auto framesOf = [&](std::int64_t token) {
            // Starts over when there are more tokens than entries: {2, 3} gives 2, 3, 2, 3 for
            // four tokens.
            return frames[static_cast<std::size_t>(token) % frames.size()];
        };
        // Reads channel 0 of d_en at the token's position and adds the channel number, so d runs
        // tokens first while d_en runs channels first.
        put("d", array({1, n, cp}, [&](std::int64_t i) {
                return dEn.value({0, 0, i / cp}) + static_cast<double>(i % cp);
            }));
        // With frames {2, 5} there are 5 bins, and token 0 gets 40, 40, -40, -40, -40, whose
        // sigmoids add up to 2 almost exactly.
        put("logits", array({1, n, bins}, [&](std::int64_t i) { return logit(i % bins, framesOf(i / bins)); }));
    } else if (role == "f0n") {
        // Pitch and energy have two values per frame and har_source four; the different constants
        // keep the three apart in a recorded input.
        const auto f = call.inputArray("en").shape()[2];
        put("F0_pred", array({1, 2 * f}, [](std::int64_t) { return 1.0; }));
        put("N_pred", array({1, 2 * f}, [](std::int64_t) { return 2.0; }));
        put("har_source", array({1, 1, 4 * f}, [](std::int64_t) { return 0.5; }));
    } else if (role == "decoder_pre") {
        const auto f = call.inputArray("asr").shape()[2];
        put("x_pre", array({1, integer(p, "decoderPreChannels"), 2 * f}, [](std::int64_t) { return 0.0; }));
    } else if (role == "decoder") {
        const auto& ref = call.inputArray("ref");
        // decoder_pre doubled the frame count, so it is halved here: an x_pre of length 20 means
        // 10 frames and, by default, 3000 samples.
        const auto frames = call.inputArray("x_pre").shape()[2] / 2;
        const auto samples = p.contains("decoderSamples") ? integer(p, "decoderSamples") : 300 * frames;
        // The audio repeats the 128 reference values, so the style vector that reached the decoder
        // can be read from the samples.
        put("audio", array({1, samples}, [&](std::int64_t i) { return ref.value(i % 128); }));
    }
    return out;
}

void registerKinds() {
    static std::once_flag once;
    std::call_once(once, [] {
        fakes::registerKinds({{"styletts2.fake", [](const MLKindContext& context) {
                                   // Each loaded model keeps its own copy of the parameters, which
                                   // is how one kind can play all the roles.
                                   return [parameters = context.parameters()](const MLKernelCall& call) {
                                       const auto role = parameters.at("role").get<std::string>();
                                       // Recorded before the failure check, so a call that is made
                                       // to fail still appears in the log.
                                       recorder().record(parameters.at("key").get<std::string>(), call);
                                       if (parameters.value("fails", false))
                                           throw std::runtime_error("scripted failure");
                                       return compute(role, parameters, call);
                                   };
                               }}});
    });
}

Json parametersOf(const FakeOptions& options, const std::string& role, const std::string& key) {
    Json p{{"role", role},
           {"key", key},
           {"textChannels", options.textChannels},
           {"bertDurChannels", options.bertDurChannels},
           {"dEnChannels", options.dEnChannels},
           {"prosodyChannels", options.prosodyChannels},
           {"frames", options.frames},
           {"samplerValues", options.samplerValues},
           {"decoderPreChannels", options.decoderPreChannels},
           {"fails", options.failingRole == role}};
    // The two optional sizes are left out when unset, because compute tests for their presence to
    // choose its defaults.
    if (options.dEnPositions) p["dEnPositions"] = *options.dEnPositions;
    if (options.decoderSamples) p["decoderSamples"] = *options.decoderSamples;
    return p;
}

// The failing option is compared with the role and not the key, so naming "bert" makes all its
// sizes fail.
FakeModel stage(const FakeOptions& options, const std::string& role, const std::string& key) {
    FakeModel model("styletts2.fake");
    model.parameters(parametersOf(options, role, key).dump());
    return model;
}

} // namespace

void CallLog::reset() { recorder().reset(); }
std::vector<std::string> CallLog::calls() { return recorder().calls(); }
SeenInput CallLog::input(const std::string& call, const std::string& name) { return recorder().input(call, name); }

void writeBundles(const std::filesystem::path& folder, const FakeOptions& options) {
    registerKinds();
    stage(options, "text_encoder", "text_encoder")
        .input("tokens", "int32", {1, -1})
        .input("input_lengths", "int32", {1})
        .input("text_mask", "float32", {1, -1})
        .output("t_en", "float32", {1, -1, -1})
        .writeCompiled(folder, "text_encoder_fp16");
    // One bert and one sampler per token length. Length 57 has no suffix in its file name but does
    // in its key: "bert_fp16" logs as "bert57", "bert_fp16_t64" as "bert64".
    for (const std::int64_t t : {57, 64, 128, 256}) {
        const auto suffix = t == 57 ? std::string() : "_t" + std::to_string(t);
        stage(options, "bert", "bert" + std::to_string(t))
            .input("tokens", "int32", {1, t})
            .input("attention_mask", "int32", {1, t})
            .output("bert_dur", "float32", {1, t, -1})
            .output("d_en", "float32", {1, -1, -1})
            .writeCompiled(folder, "bert_fp16" + suffix);
        stage(options, "sampler", "sampler" + std::to_string(t))
            .input("noise_init", "float32", {1, 1, 256})
            .input("noises_aux", "float32", {4, 1, 1, 256})
            .input("embedding", "float32", {1, t, -1})
            .input("features", "float32", {1, 256})
            .output("s_pred", "float32", {1, -1})
            .writeCompiled(folder, "fused_diffusion_sampler_fp16" + suffix);
    }
    stage(options, "ref_encoder", "ref_encoder")
        .input("mel", "float32", {1, 1, 80, -1})
        .output("ref_s", "float32", {1, 256})
        .writeCompiled(folder, "ref_encoder_fp16");
    stage(options, "duration", "duration")
        .input("d_en", "float32", {1, -1, -1})
        .input("s", "float32", {1, 128})
        .input("text_mask", "float32", {1, -1})
        .output("d", "float32", {1, -1, -1})
        .output("logits", "float32", {1, -1, -1})
        .writeCompiled(folder, "duration_predictor_fp16");
    stage(options, "f0n", "f0n")
        .input("en", "float32", {1, -1, -1})
        .input("s", "float32", {1, 128})
        .output("F0_pred", "float32", {1, -1})
        .output("N_pred", "float32", {1, -1})
        .output("har_source", "float32", {1, 1, -1})
        .writeCompiled(folder, "fused_f0n_har_source");
    stage(options, "decoder_pre", "decoder_pre")
        .input("asr", "float32", {1, -1, -1})
        .input("f0_pred", "float32", {1, -1})
        .input("n_pred", "float32", {1, -1})
        .input("ref", "float32", {1, 128})
        .output("x_pre", "float32", {1, -1, -1})
        .writeCompiled(folder, "decoder_pre_fp16");
    stage(options, "decoder", "decoder")
        .input("x_pre", "float32", {1, 512, -1})
        .input("ref", "float32", {1, 128})
        .input("har_source", "float32", {1, 1, -1})
        .output("audio", "float32", {1, -1})
        .writeCompiled(folder, "decoder_upsample_fp16");
}

void writeRepository(const std::filesystem::path& repoRoot, const FakeOptions& options) {
    writeBundles(repoRoot / "iteration_3" / "compiled", options);
}

void writeKokoroFrontEnd(const std::filesystem::path& repoRoot, const std::string& lexicon) {
    tts::writeG2PFiles(repoRoot);
    // With an empty lexicon this step writes nothing, leaving the folder as writeG2PFiles made it.
    if (!lexicon.empty()) fakes::writeText(repoRoot / "us_lexicon_cache.json", lexicon);
}

// Words are listed under "lower" and single letters under "caseSensitive"; each pronunciation is a
// list of separate symbols, with the stress mark as an entry of its own.
std::string lexiconJson() {
    return R"({"lower": {"hello": ["h", "ə", "l", "ˈ", "O"], "world": ["w", "ˈ", "ɜ", "ɹ", "l", "d"],
           "the": ["ð", "ə"]},
 "caseSensitive": {"A": ["ˈ", "A"], "I": ["ˈ", "I"], "N": ["ˈ", "ɛ", "n"], "S": ["ˈ", "ɛ", "s"],
                   "U": ["j", "ˈ", "u"]}})";
}

} // namespace testsupport::styletts2
