// The ML Program runtime on a conformer block of a 0.6B-parameter speech encoder (width 1024,
// 188 frames: 15 s of audio): time per frame on one thread and on every core, the share of it
// that its matrix products alone take on the same threads (1.0 would be the BLAS limit), the same
// block written in fp16 against it, the anonymous memory each adds (fp32 and fp16 each timed in a
// fresh process, bench/FreshProcess.hpp, and fp32 fresh against fp32 here after the other work of
// the bench), and the memory a bundle of
// about 100 MB of fp32 weights costs: its weights stay in the mapped file, so anonymous memory
// grows by the activations only. Then a network of the size users download: a 12-block band-split
// transformer with about 490 MB of fp16 weights: five predictions on one thread and five on four
// threads or every core, taken in turns, the fastest and the median of each, and the ratios of
// the two, also with its moves as a tracing converter writes them (bands stacked and split along
// an inner axis, the rotary turn of interleaved pairs). Then a transducer decoder step (the
// token's embedding, two LSTM layers, the joint), one prediction a step with its state fed back,
// with fp32 and with fp16 weights: its time against the time of reading its weights once at the
// machine's own read bandwidth, measured here on a buffer far larger than the caches. Last a 1-D
// convolution vocoder (transposed convolutions upsampling 188 mel frames 256 times, residual
// convolutions, leaky ReLU) in fp32 and fp16: its time, fp16's over fp32's, and the share its
// matrix products alone take through the BLAS at the same shapes. The decoder step's and the
// vocoder's forms are timed each in a fresh process too.
#include "bench/FreshProcess.hpp"
#include "bench/KernelForms.hpp"
#include "bench/Measurements.hpp"
#include "bench/ResidentMemory.hpp"
#include "platform/accelerate/ComputePool.hpp"
#include "platform/accelerate/Float16.hpp"
#include "platform/accelerate/Gemm.hpp"
#include "platform/accelerate/QuantizedGemm.hpp"
#include "platform/accelerate/VectorOps.hpp"
#include "platform/accelerate/WeightGemm.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/mlprogram/MLProgramFormat.hpp"
#include "tests/support/MilBandTransformer.hpp"
#include "tests/support/MilConformer.hpp"
#include "tests/support/MilQuantizer.hpp"
#include "tests/support/MultiArrays.hpp"
#include "tests/support/TempHome.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string_view>

namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using testsupport::mil::BandTransformer;
using testsupport::mil::ConformerBlock;

constexpr ConformerBlock::Dimensions encoderBlock{188, 1024, 8, 9};

using platform::accelerate::allCores;

// The block's bundle computing in fp32 or fp16, written once per process (the writer's
// double-precision weights are dropped again before anything is measured).
const std::filesystem::path& bundle(const std::string& type = "fp32") {
    static testsupport::TempDir folder;
    static const auto fp32 = [] {
        auto written = ConformerBlock(encoderBlock).write(folder.path(), "Conformer", "fp32");
        malloc_trim(0);
        return written;
    }();
    if (type == "fp32") return fp32;
    static const auto fp16 = [] {
        auto written = ConformerBlock(encoderBlock).write(folder.path(), "ConformerHalf", "fp16");
        malloc_trim(0);
        return written;
    }();
    return fp16;
}

std::shared_ptr<MLModel> loadWithThreads(int threads, const std::filesystem::path& path = bundle()) {
    platform::coreml::mlprogram::MLProgramOptions options;
    options.threads = threads;
    platform::coreml::mlprogram::MLProgramFormat::registerShared(options);
    return MLModel::load(path);
}

MLDictionaryFeatureProvider blockInput(const std::string& type = "fp32") {
    const auto x = testsupport::mil::array(type, {1, encoderBlock.frames, encoderBlock.width},
                                           testsupport::mil::ramp(static_cast<std::size_t>(encoderBlock.frames) *
                                                                  static_cast<std::size_t>(encoderBlock.width)));
    return MLDictionaryFeatureProvider({{"x", MLFeatureValue(x)}});
}

template <class Work> double secondsOf(Work work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The block's matrix products run on their own, as the runtime would call the BLAS: the fastest
// of `repeats` rounds.
double productSeconds(int threads, int repeats) {
    platform::accelerate::ComputePool pool(threads);
    const auto list = ConformerBlock::products(encoderBlock);
    std::size_t largest = 0;
    for (const auto& p : list)
        largest = std::max({largest, static_cast<std::size_t>(p[0]) * p[2], static_cast<std::size_t>(p[2]) * p[1],
                            static_cast<std::size_t>(p[0]) * p[1]});
    std::vector<float> a(largest, 0.5f), b(largest, 0.25f), c(largest);
    double fastest = 1e300;
    for (int r = 0; r < repeats; ++r) {
        fastest = std::min(fastest, secondsOf([&] {
                               for (const auto& p : list) {
                                   platform::accelerate::GemmArguments g;
                                   g.m = p[0];
                                   g.n = p[1];
                                   g.k = p[2];
                                   g.a = a.data();
                                   g.lda = p[2];
                                   g.b = b.data();
                                   g.ldb = p[1];
                                   g.c = c.data();
                                   g.ldc = p[1];
                                   platform::accelerate::gemm(pool, g);
                               }
                           }));
    }
    return fastest;
}

// The seconds of a prediction and the anonymous memory (MiB) the loaded model and its
// predictions added.
struct StepTiming {
    double seconds = 0;
    double anonymousMegabytes = 0;
};

// A prediction of the block in `type` after a first one (which makes the plan and its buffers):
// the best of `repeats`.
StepTiming blockTiming(int threads, const std::filesystem::path& path, const std::string& type, int repeats) {
    const auto input = blockInput(type);
    malloc_trim(0);
    const auto before = bench::anonymousResidentBytes();
    const auto model = loadWithThreads(threads, path);
    benchmark::DoNotOptimize(model->prediction(input));
    double best = 1e300;
    for (int r = 0; r < repeats; ++r)
        best = std::min(best, secondsOf([&] { benchmark::DoNotOptimize(model->prediction(input)); }));
    return {best, static_cast<double>(bench::anonymousResidentBytes() - before) / (1 << 20)};
}

double blockSeconds(int threads, const std::filesystem::path& path, const std::string& type, int repeats) {
    return blockTiming(threads, path, type, repeats).seconds;
}

// A network's timing in `type` taken in a fresh process ("conformer", "decoder" or "vocoder";
// see freshTiming at the end of the file).
StepTiming freshTiming(const std::string& network, const std::filesystem::path& path, const std::string& type,
                       int threads) {
    const auto numbers = bench::freshNumbers({network, path.string(), type, std::to_string(threads)});
    if (numbers.size() != 2) throw std::runtime_error("a fresh timing process wrote a malformed result");
    return {numbers[0], numbers[1]};
}

struct FormTimings {
    StepTiming fp32, fp16;
};

// The fastest of `rounds` fresh timings of each form, taken in turns so that a busy moment of the
// machine weighs on both alike.
FormTimings freshForms(const std::string& network, const std::filesystem::path& fp32, const std::filesystem::path& fp16,
                       int threads, int rounds) {
    FormTimings best{{1e300, 1e300}, {1e300, 1e300}};
    const auto keep = [](StepTiming& kept, const StepTiming& timing) {
        kept = {std::min(kept.seconds, timing.seconds), std::min(kept.anonymousMegabytes, timing.anonymousMegabytes)};
    };
    for (int round = 0; round < rounds; ++round) {
        keep(best.fp32, freshTiming(network, fp32, "fp32", threads));
        keep(best.fp16, freshTiming(network, fp16, "fp16", threads));
    }
    return best;
}

void BM_ConformerBlock(benchmark::State& state) {
    const int threads = state.range(0) == 0 ? allCores() : static_cast<int>(state.range(0));
    const auto model = loadWithThreads(threads);
    const auto input = blockInput();
    benchmark::DoNotOptimize(model->prediction(input)); // plans and buffers are made on the first call
    double seconds = 0, fastest = 1e300;
    for (auto _ : state) {
        const auto call = secondsOf([&] { benchmark::DoNotOptimize(model->prediction(input)); });
        seconds += call;
        fastest = std::min(fastest, call);
    }
    const auto perCall = seconds / static_cast<double>(state.iterations());
    const auto products = productSeconds(threads, 3);
    const auto [fp32, fp16] = freshForms("conformer", bundle("fp32"), bundle("fp16"), threads, 3);
    state.counters["threads"] = threads;
    state.counters["load"] = bench::loadAverage();
    state.SetLabel(bench::accelerateForms());
    state.counters["ms_per_frame"] = 1000 * perCall / encoderBlock.frames;
    // The fastest products against the fastest predictions, so that a busy moment of the machine
    // weighs on neither alone.
    state.counters["gemm_share"] = products / fp32.seconds;
    // The same block written in fp16, against the best fp32 prediction of the same moment.
    state.counters["ms_fp32"] = 1000 * fp32.seconds;
    state.counters["ms_fp16"] = 1000 * fp16.seconds;
    state.counters["fp16_over_fp32"] = fp16.seconds / fp32.seconds;
    state.counters["gemm_share_fp16"] = products / fp16.seconds;
    state.counters["anon_MB_fp32"] = fp32.anonymousMegabytes;
    state.counters["anon_MB_fp16"] = fp16.anonymousMegabytes;
    // Above 1: what a fresh process pays that this one, after the work above, no longer does.
    state.counters["fp32_fresh_over_here"] = fp32.seconds / fastest;
}
BENCHMARK(BM_ConformerBlock)->Arg(1)->Arg(0)->ArgName("threads(0=all)")->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_WeightsStayMapped(benchmark::State& state) {
    const auto& path = bundle();
    const auto weights = std::filesystem::file_size(path / "weights" / "weight.bin");
    const auto input = blockInput();
    double afterLoad = 0, afterPredict = 0, mapped = 0;
    for (auto _ : state) {
        malloc_trim(0);
        const auto anonymous = bench::residentMegabytes("RssAnon");
        const auto file = bench::residentMegabytes("RssFile");
        const auto model = loadWithThreads(allCores());
        afterLoad = bench::residentMegabytes("RssAnon") - anonymous;
        benchmark::DoNotOptimize(model->prediction(input));
        afterPredict = bench::residentMegabytes("RssAnon") - anonymous;
        mapped = bench::residentMegabytes("RssFile") - file;
    }
    constexpr double mebibyte = 1 << 20;
    state.counters["weights_MiB"] = static_cast<double>(weights) / mebibyte;
    state.counters["anon_growth_load_MiB"] = afterLoad;
    state.counters["anon_growth_predict_MiB"] = afterPredict;
    state.counters["file_resident_MiB"] = mapped;
}
BENCHMARK(BM_WeightsStayMapped)->Unit(benchmark::kMillisecond)->Iterations(1);

// 32 frames (a third of a second of audio at a 10 ms hop): a prediction of a few seconds on one
// thread.
const BandTransformer separator(BandTransformer::published(32));

const std::filesystem::path& separatorBundle() {
    static testsupport::TempDir folder;
    static const auto path = [] {
        auto written = separator.write(folder.path(), "Separator");
        malloc_trim(0);
        return written;
    }();
    return path;
}

// The same network with its moves as a tracing converter writes them.
const std::filesystem::path& tracedSeparatorBundle() {
    static testsupport::TempDir folder;
    static const auto path = [] {
        auto d = separator.dimensions();
        d.traced = true;
        auto written = BandTransformer(d).write(folder.path(), "TracedSeparator");
        malloc_trim(0);
        return written;
    }();
    return path;
}

MLDictionaryFeatureProvider separatorInput() {
    const auto& d = separator.dimensions();
    const auto x = testsupport::mil::array(
        "fp32", {1, d.frames, separator.bins()},
        testsupport::mil::ramp(static_cast<std::size_t>(d.frames) * static_cast<std::size_t>(separator.bins()), 1.0));
    return MLDictionaryFeatureProvider({{"spectrum", MLFeatureValue(x)}});
}

// The fastest and the median of a set of timings.
struct Spread {
    double fastest = 0;
    double median = 0;
};

Spread spreadOf(std::vector<double> seconds) {
    std::sort(seconds.begin(), seconds.end());
    const auto middle = seconds.size() / 2;
    return {seconds.front(), seconds.size() % 2 ? seconds[middle] : (seconds[middle - 1] + seconds[middle]) / 2};
}

// Predictions timed per thread count, taken in turns with the other model so that a busy moment
// of the machine or the one-core turbo clock weighs on both alike.
constexpr int separatorRounds = 5;

void BM_SeparatorScaling(benchmark::State& state) {
    const int threads = state.range(0) == 0 ? allCores() : static_cast<int>(state.range(0));
    const auto& path = state.range(1) ? tracedSeparatorBundle() : separatorBundle();
    const auto weights = std::filesystem::file_size(path / "weights" / "weight.bin");
    const auto input = separatorInput();
    const auto loadAtStart = bench::loadAverage();
    const auto one = loadWithThreads(1, path);
    const auto many = loadWithThreads(threads, path);
    const auto predict = [&](const MLModel& model) {
        return secondsOf([&] { benchmark::DoNotOptimize(model.prediction(input)); });
    };
    std::vector<double> oneTimes, manyTimes;
    for (auto _ : state) {
        // The first prediction of each makes its plan and buffers.
        predict(*one);
        predict(*many);
        for (int round = 0; round < separatorRounds; ++round) {
            oneTimes.push_back(predict(*one));
            manyTimes.push_back(predict(*many));
        }
    }
    const auto oneThread = spreadOf(oneTimes), allThreads = spreadOf(manyTimes);
    state.counters["weights_MB"] = static_cast<double>(weights) / 1e6;
    state.counters["threads"] = threads;
    state.counters["s_one_thread"] = oneThread.fastest;
    state.counters["s_threads"] = allThreads.fastest;
    state.counters["speedup"] = oneThread.fastest / allThreads.fastest;
    state.counters["s_one_thread_median"] = oneThread.median;
    state.counters["s_threads_median"] = allThreads.median;
    state.counters["speedup_median"] = oneThread.median / allThreads.median;
    state.counters["load_start"] = loadAtStart;
    state.counters["load"] = bench::loadAverage();
    state.SetLabel(bench::accelerateForms());
}
BENCHMARK(BM_SeparatorScaling)
    ->ArgsProduct({{4, 0}, {0, 1}})
    ->ArgNames({"threads(0=all)", "traced"})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// A transducer's prediction network and joint of the size large speech recognizers ship:
// vocabulary 8192 and the blank, embedding and LSTM width 640, encoder frames of 1024.
struct DecoderStepShape {
    std::int64_t vocabulary = 8193, hidden = 640, encoder = 1024, layers = 2;

    // Weights a step reads (all but the embedding, of which it reads one row).
    std::int64_t stepWeights() const {
        return layers * 8 * hidden * hidden + encoder * hidden + hidden * hidden + hidden * vocabulary;
    }
};
constexpr DecoderStepShape decoderStep;

std::vector<double> normalNoise(std::size_t count, double scale, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> value(0.0, scale);
    std::vector<double> values(count);
    for (auto& v : values)
        v = value(random);
    return values;
}

// Inputs token int32 [1], encoder [1, 1024] and per layer h_in_l, c_in_l [1, 640]; outputs
// logits [1, 8193] and h_out_l, c_out_l. Weights are normal with variance 1 / fan-in, so
// activations stay of unit size. Everything in `type`, as a compiler writes an fp16 network.
std::filesystem::path writeDecoderStep(const std::filesystem::path& folder, const std::string& type) {
    using testsupport::mil::MilWriter;
    const auto& d = decoderStep;
    MilWriter mil;
    const auto token = mil.input("token", "int32", {1});
    const auto encoder = mil.input("encoder", type, {1, d.encoder});
    const auto weight = [&](std::int64_t outputs, std::int64_t inputs, unsigned seed) {
        return mil.constant(type, {outputs, inputs},
                            normalNoise(static_cast<std::size_t>(outputs * inputs),
                                        1.0 / std::sqrt(static_cast<double>(inputs)), seed));
    };
    const auto bias = [&](std::int64_t outputs, unsigned seed) {
        return mil.constant(type, {outputs}, normalNoise(static_cast<std::size_t>(outputs), 0.1, seed));
    };
    auto x = mil.op("gather",
                    {{"x", mil.constant(type, {d.vocabulary, d.hidden},
                                        normalNoise(static_cast<std::size_t>(d.vocabulary * d.hidden), 1.0, 1))},
                     {"indices", token},
                     {"axis", mil.integer(0)}},
                    type, {1, d.hidden});
    std::vector<std::string> results;
    for (std::int64_t l = 0; l < d.layers; ++l) {
        const auto suffix = std::to_string(l);
        const auto h = mil.input("h_in_" + suffix, type, {1, d.hidden});
        const auto c = mil.input("c_in_" + suffix, type, {1, d.hidden});
        const auto seed = static_cast<unsigned>(10 + 3 * l);
        const auto out = mil.ops(
            "lstm",
            {{"x", mil.op("expand_dims", {{"x", x}, {"axes", mil.integers({0})}}, type, {1, 1, d.hidden})},
             {"initial_h", h},
             {"initial_c", c},
             {"weight_ih", weight(4 * d.hidden, d.hidden, seed)},
             {"weight_hh", weight(4 * d.hidden, d.hidden, seed + 1)},
             {"bias", bias(4 * d.hidden, seed + 2)},
             {"direction", mil.text("forward")},
             {"output_sequence", mil.flag(false)},
             {"recurrent_activation", mil.text("sigmoid")},
             {"cell_activation", mil.text("tanh")},
             {"activation", mil.text("tanh")}},
            {testsupport::mil::tensorType(type, {1, 1, d.hidden}), testsupport::mil::tensorType(type, {1, d.hidden}),
             testsupport::mil::tensorType(type, {1, d.hidden})});
        results.push_back(mil.named("h_out_" + suffix, out[1], type, {1, d.hidden}));
        results.push_back(mil.named("c_out_" + suffix, out[2], type, {1, d.hidden}));
        x = out[1];
    }
    const auto joined = mil.op(
        "add",
        {{"x",
          mil.op("linear", {{"x", encoder}, {"weight", weight(d.hidden, d.encoder, 20)}, {"bias", bias(d.hidden, 21)}},
                 type, {1, d.hidden})},
         {"y", mil.op("linear", {{"x", x}, {"weight", weight(d.hidden, d.hidden, 22)}, {"bias", bias(d.hidden, 23)}},
                      type, {1, d.hidden})}},
        type, {1, d.hidden});
    const auto logits = mil.named("logits", "linear",
                                  {{"x", mil.op("relu", {{"x", joined}}, type, {1, d.hidden})},
                                   {"weight", weight(d.vocabulary, d.hidden, 24)},
                                   {"bias", bias(d.vocabulary, 25)}},
                                  type, {1, d.vocabulary});
    results.insert(results.begin(), logits);
    mil.returns(results);
    return mil.write(folder, "DecoderStep_" + type);
}

// The fp32 or fp16 bundle of a network writer, both written once per process on first use.
template <std::filesystem::path (*write)(const std::filesystem::path&, const std::string&)>
const std::filesystem::path& bundleOf(const std::string& type) {
    static testsupport::TempDir folder;
    static const auto fp32 = write(folder.path(), "fp32");
    static const auto fp16 = [] {
        auto written = write(folder.path(), "fp16");
        malloc_trim(0);
        return written;
    }();
    return type == "fp16" ? fp16 : fp32;
}

// Steps the decoder step's bench times.
constexpr int decoderSteps = 30;

// Median seconds of a step over `steps` steps, each fed the state and the best token of the one
// before; and the anonymous memory the loaded model and its predictions added.
StepTiming decoderStepTiming(int threads, const std::filesystem::path& path, const std::string& type, int steps) {
    const auto& d = decoderStep;
    malloc_trim(0);
    const auto before = bench::anonymousResidentBytes();
    const auto model = loadWithThreads(threads, path);
    const auto frame =
        testsupport::mil::array(type, {1, d.encoder}, testsupport::mil::ramp(static_cast<std::size_t>(d.encoder), 1.0));
    std::map<std::string, MLFeatureValue> state;
    for (std::int64_t l = 0; l < d.layers; ++l) {
        for (const auto* name : {"h_in_", "c_in_"}) {
            state.emplace(name + std::to_string(l),
                          MLFeatureValue(testsupport::mil::array(
                              type, {1, d.hidden}, std::vector<double>(static_cast<std::size_t>(d.hidden)))));
        }
    }
    int token = static_cast<int>(d.vocabulary - 1);
    std::vector<double> times;
    for (int s = 0; s <= steps; ++s) { // the first step makes the plan
        auto features = state;
        features.emplace("encoder", MLFeatureValue(frame));
        features.emplace("token", MLFeatureValue(testsupport::mil::array("int32", {1}, {static_cast<double>(token)})));
        const MLDictionaryFeatureProvider input(std::move(features));
        std::shared_ptr<const platform::coreml::MLFeatureProvider> output;
        const auto seconds = secondsOf([&] { output = model->prediction(input); });
        if (s > 0) times.push_back(seconds);
        for (std::int64_t l = 0; l < d.layers; ++l) {
            const auto suffix = std::to_string(l);
            state.at("h_in_" + suffix) = *output->featureValue("h_out_" + suffix);
            state.at("c_in_" + suffix) = *output->featureValue("c_out_" + suffix);
        }
        const auto logits = testsupport::elements(*output->featureValue("logits")->multiArrayValue());
        token = static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], static_cast<double>(bench::anonymousResidentBytes() - before) / (1 << 20)};
}

// Bytes a second the threads read from a buffer far larger than the caches, each summing its
// own share: the best of a few passes.
double readBandwidth(int threads) {
    constexpr std::size_t floats = std::size_t{1} << 27; // 512 MiB
    const std::vector<float> buffer(floats, 1.0f);
    platform::accelerate::ComputePool pool(threads);
    const auto parts = static_cast<std::size_t>(threads) * 16;
    const auto share = floats / parts;
    std::vector<float> sums(parts);
    double best = 0;
    for (int pass = 0; pass < 3; ++pass) {
        const auto seconds = secondsOf([&] {
            pool.parallelFor(parts, [&](std::size_t part) {
                sums[part] = platform::accelerate::sum({buffer.data() + part * share, share});
            });
        });
        benchmark::DoNotOptimize(sums.data());
        best = std::max(best, static_cast<double>(floats * sizeof(float)) / seconds);
    }
    return best;
}

void BM_DecoderStep(benchmark::State& state) {
    const int threads = state.range(0) == 0 ? allCores() : static_cast<int>(state.range(0));
    FormTimings forms;
    double bandwidth = 0;
    for (auto _ : state) {
        forms =
            freshForms("decoder", bundleOf<writeDecoderStep>("fp32"), bundleOf<writeDecoderStep>("fp16"), threads, 1);
        bandwidth = readBandwidth(threads);
    }
    const auto& [fp32, fp16] = forms;
    const auto weights = static_cast<double>(decoderStep.stepWeights());
    state.counters["threads"] = threads;
    state.counters["load"] = bench::loadAverage();
    state.SetLabel(bench::accelerateForms());
    state.counters["ms_fp32"] = 1000 * fp32.seconds;
    state.counters["ms_fp16"] = 1000 * fp16.seconds;
    state.counters["fp16_over_fp32"] = fp16.seconds / fp32.seconds;
    state.counters["bound_share_fp32"] = weights * 4 / bandwidth / fp32.seconds;
    state.counters["bound_share_fp16"] = weights * 2 / bandwidth / fp16.seconds;
    state.counters["read_GBps"] = bandwidth / 1e9;
    state.counters["anon_MB_fp32"] = fp32.anonymousMegabytes;
    state.counters["anon_MB_fp16"] = fp16.anonymousMegabytes;
}
BENCHMARK(BM_DecoderStep)->Arg(1)->Arg(0)->ArgName("threads(0=all)")->Unit(benchmark::kMillisecond)->Iterations(1);

// 80 mel bins → 512 channels, then three upsamplings (×8, ×8, ×4) halving the channels down to 64,
// each followed by a residual k7 convolution, and one output channel.
struct VocoderShape {
    std::int64_t frames = 188, mels = 80, width = 512;
    std::vector<std::int64_t> upsampling{8, 8, 4};
};
const VocoderShape vocoder;

struct VocoderLayer {
    bool transposed;
    std::int64_t in, out, kernel, stride, length; // length: of its input
};

std::vector<VocoderLayer> vocoderLayers() {
    std::vector<VocoderLayer> layers{{false, vocoder.mels, vocoder.width, 7, 1, vocoder.frames}};
    auto channels = vocoder.width, length = vocoder.frames;
    for (const auto up : vocoder.upsampling) {
        layers.push_back({true, channels, channels / 2, 2 * up, up, length});
        channels /= 2;
        length *= up;
        layers.push_back({false, channels, channels, 7, 1, length});
    }
    layers.push_back({false, channels, 1, 7, 1, length});
    return layers;
}

std::filesystem::path writeVocoder(const std::filesystem::path& folder, const std::string& type) {
    testsupport::mil::MilWriter mil;
    auto x = mil.input("mel", type, {1, vocoder.mels, vocoder.frames});
    unsigned seed = 40;
    const auto leaky = [&](const std::string& v, std::int64_t c, std::int64_t l) {
        return mil.op("leaky_relu", {{"x", v}, {"alpha", mil.real(0.1, type)}}, type, {1, c, l});
    };
    const auto layers = vocoderLayers();
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const auto& layer = layers[i];
        const auto fanIn = static_cast<double>(layer.in * layer.kernel) / static_cast<double>(layer.stride);
        const auto weights =
            normalNoise(static_cast<std::size_t>(layer.in * layer.out * layer.kernel), 1.0 / std::sqrt(fanIn), seed++);
        const auto length = layer.transposed ? layer.length * layer.stride : layer.length;
        const auto input = i == 0 ? x : leaky(x, layer.in, layer.length);
        std::string y;
        if (layer.transposed) {
            y = mil.op("conv_transpose",
                       {{"x", input},
                        {"weight", mil.constant(type, {layer.in, layer.out, layer.kernel}, weights)},
                        {"strides", mil.integers({layer.stride})},
                        {"pad_type", mil.text("custom")},
                        {"pad", mil.integers({layer.stride / 2, layer.stride / 2})}},
                       type, {1, layer.out, length});
        } else {
            y = mil.op("conv",
                       {{"x", input},
                        {"weight", mil.constant(type, {layer.out, layer.in, layer.kernel}, weights)},
                        {"pad_type", mil.text("same")}},
                       type, {1, layer.out, length});
            // The convolutions between upsamplings are residual.
            if (layer.in == layer.out) y = mil.op("add", {{"x", x}, {"y", y}}, type, {1, layer.out, length});
        }
        x = y;
    }
    mil.returns({mil.named("audio", x, type, {1, 1, vocoder.frames * 256})});
    return mil.write(folder, "Vocoder_" + type);
}

// The median of a few predictions after a first one, and the anonymous memory the model and
// its predictions added.
StepTiming vocoderTiming(int threads, const std::filesystem::path& path, const std::string& type) {
    malloc_trim(0);
    const auto before = bench::anonymousResidentBytes();
    const auto model = loadWithThreads(threads, path);
    const auto count = static_cast<std::size_t>(vocoder.mels * vocoder.frames);
    const MLDictionaryFeatureProvider input(
        {{"mel", MLFeatureValue(
                     testsupport::mil::array(type, {1, vocoder.mels, vocoder.frames}, normalNoise(count, 1.0, 3)))}});
    benchmark::DoNotOptimize(model->prediction(input));
    std::vector<double> times;
    for (int i = 0; i < 3; ++i)
        times.push_back(secondsOf([&] { benchmark::DoNotOptimize(model->prediction(input)); }));
    std::sort(times.begin(), times.end());
    return {times[1], static_cast<double>(bench::anonymousResidentBytes() - before) / (1 << 20)};
}

// The vocoder's matrix products as the column-matrix method computes them, through the BLAS.
double vocoderProductSeconds(int threads) {
    platform::accelerate::ComputePool pool(threads);
    std::vector<platform::accelerate::GemmArguments> products;
    std::size_t largest = 0;
    for (const auto& layer : vocoderLayers()) {
        platform::accelerate::GemmArguments g;
        // conv: out × length by (in · kernel); transposed: (out · kernel) × length by in.
        g.m = static_cast<int>(layer.transposed ? layer.out * layer.kernel : layer.out);
        g.n = static_cast<int>(layer.length);
        g.k = static_cast<int>(layer.transposed ? layer.in : layer.in * layer.kernel);
        g.lda = g.k;
        g.ldb = g.n;
        g.ldc = g.n;
        largest = std::max({largest, static_cast<std::size_t>(g.m) * static_cast<std::size_t>(g.k),
                            static_cast<std::size_t>(g.k) * static_cast<std::size_t>(g.n),
                            static_cast<std::size_t>(g.m) * static_cast<std::size_t>(g.n)});
        products.push_back(g);
    }
    std::vector<float> a(largest, 0.5f), b(largest, 0.25f), c(largest);
    return secondsOf([&] {
        for (auto g : products) {
            g.a = a.data();
            g.b = b.data();
            g.c = c.data();
            platform::accelerate::gemm(pool, g);
        }
    });
}

void BM_Vocoder(benchmark::State& state) {
    const int threads = state.range(0) == 0 ? allCores() : static_cast<int>(state.range(0));
    FormTimings forms;
    double products = 0;
    for (auto _ : state) {
        forms = freshForms("vocoder", bundleOf<writeVocoder>("fp32"), bundleOf<writeVocoder>("fp16"), threads, 1);
        products = std::min(vocoderProductSeconds(threads), vocoderProductSeconds(threads));
    }
    const auto& [fp32, fp16] = forms;
    state.counters["threads"] = threads;
    state.counters["load"] = bench::loadAverage();
    state.SetLabel(bench::accelerateForms());
    state.counters["ms_fp32"] = 1000 * fp32.seconds;
    state.counters["ms_fp16"] = 1000 * fp16.seconds;
    state.counters["fp16_over_fp32"] = fp16.seconds / fp32.seconds;
    state.counters["gemm_share_fp32"] = products / fp32.seconds;
    state.counters["gemm_share_fp16"] = products / fp16.seconds;
    state.counters["anon_MB_fp32"] = fp32.anonymousMegabytes;
    state.counters["anon_MB_fp16"] = fp16.anonymousMegabytes;
}
BENCHMARK(BM_Vocoder)->Arg(1)->Arg(0)->ArgName("threads(0=all)")->Unit(benchmark::kMillisecond)->Iterations(1);

// The compressed forms converters write (int8 with a scale a row, int4 with a scale per 32
// columns, a 4-bit palette a row) of the fp16 networks above: what loading costs (its time and
// the anonymous memory it adds, the least of three loads alternating with the fp16 twin's) and a
// prediction's time over the fp16 twin's in the same run.
const char* const compressionNames[] = {"fp16", "int8", "int4_block32", "palette4"};

// The fp16 bundle `dense` with its weights compressed in form `form` (0: as it is), written once
// per process.
const std::filesystem::path& compressedOf(const std::filesystem::path& dense, const std::string& key, int form) {
    static testsupport::TempDir folder;
    static std::map<std::string, std::filesystem::path> made;
    if (form == 0) return dense;
    auto& path = made[key + compressionNames[form]];
    if (path.empty()) {
        path = testsupport::mil::compressBundle(dense, folder.path(), key + compressionNames[form],
                                                static_cast<testsupport::mil::WeightCompression>(form - 1));
        malloc_trim(0);
    }
    return path;
}

struct LoadCost {
    double milliseconds = 0;
    double anonymousMegabytes = 0;
};

// The cheapest of `cost` and a new load of `path`: a single load of a few milliseconds is at the
// mercy of whatever else the machine does.
LoadCost loadCost(int threads, const std::filesystem::path& path, const LoadCost& cost) {
    malloc_trim(0);
    const auto before = bench::anonymousResidentBytes();
    std::shared_ptr<MLModel> model;
    const auto seconds = secondsOf([&] { model = loadWithThreads(threads, path); });
    return {std::min(cost.milliseconds, 1000 * seconds),
            std::min(cost.anonymousMegabytes, static_cast<double>(bench::anonymousResidentBytes() - before) / 1e6)};
}

void compressionCounters(benchmark::State& state, int threads, int form, const std::filesystem::path& dense,
                         const std::filesystem::path& compressed, double seconds, double denseSeconds) {
    LoadCost load{1e300, 1e300}, denseLoad = load;
    for (int round = 0; round < 3; ++round) {
        load = loadCost(threads, compressed, load);
        denseLoad = loadCost(threads, dense, denseLoad);
    }
    state.SetLabel(std::string(compressionNames[form]) + "; " + bench::accelerateForms());
    state.counters["threads"] = threads;
    state.counters["load"] = bench::loadAverage();
    state.counters["ms"] = 1000 * seconds;
    state.counters["ms_fp16"] = 1000 * denseSeconds;
    state.counters["over_fp16"] = seconds / denseSeconds;
    state.counters["load_ms"] = load.milliseconds;
    state.counters["load_ms_fp16"] = denseLoad.milliseconds;
    state.counters["load_anon_MB"] = load.anonymousMegabytes;
    state.counters["load_anon_MB_fp16"] = denseLoad.anonymousMegabytes;
    state.counters["weights_MB"] =
        static_cast<double>(std::filesystem::file_size(compressed / "weights" / "weight.bin")) / 1e6;
}

// The compressed form of range(1) against its fp16 original `dense`, on range(0) threads, each
// timed by seconds(threads, bundle): the best of `rounds` alternations, so that a busy moment of
// the machine weighs on both alike.
template <class Seconds>
void compareWithDense(benchmark::State& state, const std::filesystem::path& dense, const std::string& key, int rounds,
                      Seconds seconds) {
    const int threads = state.range(0) == 0 ? allCores() : static_cast<int>(state.range(0));
    const auto form = static_cast<int>(state.range(1));
    const auto& compressed = compressedOf(dense, key, form);
    double best = 1e300, denseBest = 1e300;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            denseBest = std::min(denseBest, seconds(threads, dense));
            best = std::min(best, seconds(threads, compressed));
        }
    }
    compressionCounters(state, threads, form, dense, compressed, best, denseBest);
}

void BM_CompressedDecoderStep(benchmark::State& state) {
    compareWithDense(state, bundleOf<writeDecoderStep>("fp16"), "DecoderStep_", 3,
                     [](int threads, const std::filesystem::path& path) {
                         return decoderStepTiming(threads, path, "fp16", 30).seconds;
                     });
}
BENCHMARK(BM_CompressedDecoderStep)
    ->ArgsProduct({{1, 0}, {0, 1, 2, 3}})
    ->ArgNames({"threads(0=all)", "form"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_CompressedConformerBlock(benchmark::State& state) {
    compareWithDense(state, bundle("fp16"), "Conformer_", 2, [](int threads, const std::filesystem::path& path) {
        return blockSeconds(threads, path, "fp16", 3);
    });
}
BENCHMARK(BM_CompressedConformerBlock)
    ->ArgsProduct({{1, 0}, {0, 1, 2, 3}})
    ->ArgNames({"threads(0=all)", "form"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The kernels of one-row products alone, on one thread: picoseconds a weight and the bytes a
// second they read, for fp16 weights and for each compressed form above (and the 8-bit palette)
// with each kernel set the processor runs, over weight rows of 1024 columns. range(0) picks how
// many: 0 keeps them in the core's own cache (256 rows, 0.5 MB of halves), 1 is the decoder
// step's size (12,288 rows, 25 MB of halves) and 2 lies far beyond any cache (131,072 rows,
// 268 MB). Rows go to the kernel 128 at a time with the same scales or tables, as the runtime
// hands them over; each timing is the best of five alternations of the forms. ps_expand_ is the
// time a weight takes to be made float32 (expanded; fp16 widened) into a panel of 128 rows, as
// products of many rows such as the conformer block's make their panels.
struct KernelProbe {
    static constexpr int columns = 1024, tileRows = 128;
    enum Form { fp16, int8, int4, palette4, palette8, forms };
    static constexpr const char* names[forms] = {"fp16", "int8", "int4", "palette4", "palette8"};

    int rows = 0;
    std::vector<std::uint16_t> halves;
    std::vector<std::uint8_t> bytes, nibbles;
    std::vector<float> scales, blockScales, tables4, tables8;
    std::vector<float> x, out, panel;

    explicit KernelProbe(int rowCount) : rows(rowCount) {
        const auto weights = static_cast<std::size_t>(rows) * columns;
        std::mt19937 random(7);
        std::uniform_int_distribution<int> byte(0, 255);
        halves.resize(weights);
        bytes.resize(weights);
        nibbles.resize(weights / 2);
        for (std::size_t i = 0; i < weights; ++i) {
            bytes[i] = static_cast<std::uint8_t>(byte(random));
            halves[i] = platform::accelerate::floatToHalf((static_cast<float>(bytes[i]) - 128.0f) / 4096.0f);
        }
        for (std::size_t i = 0; i < weights / 2; ++i)
            nibbles[i] = bytes[2 * i] ^ bytes[2 * i + 1];
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        const auto fill = [&](std::vector<float>& v, int count) {
            v.resize(static_cast<std::size_t>(count));
            for (auto& e : v)
                e = value(random);
        };
        fill(scales, tileRows);
        fill(blockScales, tileRows * (columns / 32));
        fill(tables4, tileRows * 16);
        fill(tables8, tileRows * 256);
        fill(x, columns);
        out.resize(static_cast<std::size_t>(rows));
    }

    std::size_t bytesOf(Form form) const {
        const auto weights = static_cast<std::size_t>(rows) * columns;
        return form == fp16 ? 2 * weights : form == int4 || form == palette4 ? weights / 2 : weights;
    }

    // The product's arguments for the tile of rows from `first` on, but for its rows of A and C.
    platform::accelerate::QuantizedGemmArguments weightsOf(Form form, int first) const {
        using namespace platform::accelerate;
        const auto at = static_cast<std::ptrdiff_t>(first) * columns;
        QuantizedGemmArguments g;
        g.n = tileRows;
        g.k = columns;
        g.block = form == int4 ? 32 : columns;
        g.code = form == int8       ? WeightCode::int8
                 : form == int4     ? WeightCode::int4
                 : form == palette4 ? WeightCode::index4
                                    : WeightCode::index8;
        const bool nibble = form == int4 || form == palette4;
        g.w = nibble ? nibbles.data() + at / 2 : bytes.data() + at;
        g.ldw = nibble ? columns / 2 : columns;
        g.scales = form == int8 ? scales.data() : form == int4 ? blockScales.data() : nullptr;
        g.tables = form == palette4 ? tables4.data() : form == palette8 ? tables8.data() : nullptr;
        return g;
    }

    void product(Form form, platform::accelerate::QuantizedKernel kernel) {
        using namespace platform::accelerate;
        for (int first = 0; first < rows; first += tileRows) {
            if (form == fp16) {
                weightGemm({1, tileRows, columns, x.data(), columns, nullptr,
                            halves.data() + static_cast<std::ptrdiff_t>(first) * columns, columns, out.data() + first,
                            rows});
                continue;
            }
            auto g = weightsOf(form, first);
            g.m = 1;
            g.a = x.data();
            g.lda = columns;
            g.c = out.data() + first;
            g.ldc = rows;
            quantizedGemm(kernel, g);
        }
        benchmark::DoNotOptimize(out.data());
    }

    // Every weight row made float32 once, a tile at a time into one panel, as products of many
    // rows make their panels (fp16: widened).
    void expansion(Form form, platform::accelerate::QuantizedKernel kernel) {
        using namespace platform::accelerate;
        panel.resize(static_cast<std::size_t>(tileRows) * columns);
        for (int first = 0; first < rows; first += tileRows) {
            if (form == fp16) {
                convertHalfToFloat({halves.data() + static_cast<std::ptrdiff_t>(first) * columns, panel.size()}, panel);
            } else {
                expandQuantizedWeights(kernel, weightsOf(form, first), panel.data(), columns);
            }
            benchmark::DoNotOptimize(panel.data());
        }
    }

    // Seconds of one pass of `work` (product or expansion) over the weights: passes back to back,
    // at least 16 M weights read.
    template <class Work> double seconds(Work work) {
        const auto passes = std::max<std::int64_t>(1, (std::int64_t{1} << 24) / (std::int64_t{rows} * columns));
        return secondsOf([&] {
                   for (std::int64_t p = 0; p < passes; ++p)
                       work();
               }) /
               static_cast<double>(passes);
    }
};

void BM_CompressedKernels(benchmark::State& state) {
    using platform::accelerate::QuantizedKernel;
    static constexpr int rowCounts[] = {256, 12288, 131072};
    KernelProbe probe(rowCounts[state.range(0)]);
    struct Line {
        KernelProbe::Form form;
        QuantizedKernel kernel;
        std::string name;
        double best = 1e300, expansionBest = 1e300;
    };
    std::vector<Line> lines{{KernelProbe::fp16, QuantizedKernel::portable, "fp16"}};
    for (int form = KernelProbe::int8; form < KernelProbe::forms; ++form) {
        for (const auto& [kernel, name] :
             {std::pair{QuantizedKernel::avx2, "avx2"}, {QuantizedKernel::avx512, "avx512"}})
            if (platform::accelerate::quantizedKernelAvailable(kernel))
                lines.push_back(
                    {static_cast<KernelProbe::Form>(form), kernel, std::string(KernelProbe::names[form]) + "_" + name});
    }
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round)
            for (auto& line : lines) {
                line.best = std::min(line.best, probe.seconds([&] { probe.product(line.form, line.kernel); }));
                line.expansionBest =
                    std::min(line.expansionBest, probe.seconds([&] { probe.expansion(line.form, line.kernel); }));
            }
    }
    const auto weights = static_cast<double>(probe.rows) * KernelProbe::columns;
    state.counters["load"] = bench::loadAverage();
    state.SetLabel(bench::accelerateForms());
    state.counters["weights_M"] = weights / 1e6;
    if (state.range(0) == 2) state.counters["read_GBps"] = readBandwidth(1) / 1e9;
    for (const auto& line : lines) {
        state.counters["ps_" + line.name] = 1e12 * line.best / weights;
        state.counters["GBps_" + line.name] = static_cast<double>(probe.bytesOf(line.form)) / line.best / 1e9;
        state.counters["ps_expand_" + line.name] = 1e12 * line.expansionBest / weights;
        if (line.form != KernelProbe::fp16) state.counters[line.name + "_over_fp16"] = line.best / lines[0].best;
    }
}
BENCHMARK(BM_CompressedKernels)->DenseRange(0, 2)->ArgName("size")->Unit(benchmark::kMillisecond)->Iterations(1);

// The separator of the size users download with its weights in int8, a scale a row: loading it
// and one prediction on every core against the fp16 original's.
void BM_SeparatorInt8(benchmark::State& state) {
    const auto& dense = separatorBundle();
    const auto& compressed = compressedOf(dense, "Separator_", 1);
    const auto& d = separator.dimensions();
    const auto x = testsupport::mil::array(
        "fp32", {1, d.frames, separator.bins()},
        testsupport::mil::ramp(static_cast<std::size_t>(d.frames) * static_cast<std::size_t>(separator.bins()), 1.0));
    const MLDictionaryFeatureProvider input({{"spectrum", MLFeatureValue(x)}});
    const auto predictionSeconds = [&](const std::filesystem::path& path) {
        const auto model = loadWithThreads(allCores(), path);
        benchmark::DoNotOptimize(model->prediction(input));
        return secondsOf([&] { benchmark::DoNotOptimize(model->prediction(input)); });
    };
    double seconds = 0, denseSeconds = 0;
    for (auto _ : state) {
        denseSeconds = predictionSeconds(dense);
        seconds = predictionSeconds(compressed);
    }
    compressionCounters(state, allCores(), 1, dense, compressed, seconds, denseSeconds);
    state.counters["load_anon_share"] = state.counters["load_anon_MB"] / state.counters["weights_MB"];
}
BENCHMARK(BM_SeparatorInt8)->Unit(benchmark::kSecond)->Iterations(1);

// The copy of this program bench::freshNumbers starts: arguments network, bundle, type and
// threads; writes the timing's seconds and anonymous megabytes on one line.
int freshTiming(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string network = argv[0], type = argv[2];
    const std::filesystem::path path = argv[1];
    const auto threads = std::stoi(argv[3]);
    StepTiming timing;
    if (network == "conformer")
        timing = blockTiming(threads, path, type, 3);
    else if (network == "decoder")
        timing = decoderStepTiming(threads, path, type, decoderSteps);
    else if (network == "vocoder")
        timing = vocoderTiming(threads, path, type);
    else
        return 2;
    std::printf("%.9g %.9g\n", timing.seconds, timing.anonymousMegabytes);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && argv[1] == bench::freshFlag) return freshTiming(argc - 2, argv + 2);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
