// The ML Program runtime on a conformer block of a 0.6B-parameter speech encoder (width 1024,
// 188 frames: 15 s of audio): time per frame on one thread and on every core, the share of it
// that its matrix products alone take on the same threads (1.0 would be the BLAS limit), and the
// memory a bundle of about 100 MB of fp32 weights costs: its weights stay in the mapped file, so
// anonymous memory grows by the activations only. Then a network of the size users download: a
// 12-block band-split transformer with about 490 MB of fp16 weights, one prediction on one
// thread and one on four threads or every core, and the ratio of the two.
#include "bench/ResidentMemory.hpp"
#include "platform/accelerate/ComputePool.hpp"
#include "platform/accelerate/Gemm.hpp"
#include "platform/coreml/MLDictionaryFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/mlprogram/MLProgramFormat.hpp"
#include "tests/support/MilBandTransformer.hpp"
#include "tests/support/MilConformer.hpp"
#include "tests/support/TempHome.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <thread>

namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using testsupport::mil::BandTransformer;
using testsupport::mil::ConformerBlock;

constexpr ConformerBlock::Dimensions encoderBlock{188, 1024, 8, 9};

int allCores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// The block's bundle, written once per process (the writer's double-precision weights are
// dropped again before anything is measured).
const std::filesystem::path& bundle() {
    static testsupport::TempDir folder;
    static const auto path = [] {
        auto written = ConformerBlock(encoderBlock).write(folder.path(), "Conformer", "fp32");
        malloc_trim(0);
        return written;
    }();
    return path;
}

std::shared_ptr<MLModel> loadWithThreads(int threads, const std::filesystem::path& path = bundle()) {
    platform::coreml::mlprogram::MLProgramOptions options;
    options.threads = threads;
    platform::coreml::mlprogram::MLProgramFormat::registerShared(options);
    return MLModel::load(path);
}

MLDictionaryFeatureProvider blockInput() {
    const auto x = testsupport::mil::array("fp32", {1, encoderBlock.frames, encoderBlock.width},
                                           testsupport::mil::ramp(static_cast<std::size_t>(encoderBlock.frames) *
                                                                  static_cast<std::size_t>(encoderBlock.width)));
    return MLDictionaryFeatureProvider({{"x", MLFeatureValue(x)}});
}

template <class Work> double secondsOf(Work work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The block's matrix products run on their own, as the runtime would call the BLAS.
double productSeconds(int threads, int repeats) {
    platform::accelerate::ComputePool pool(threads);
    const auto list = ConformerBlock::products(encoderBlock);
    std::size_t largest = 0;
    for (const auto& p : list)
        largest = std::max({largest, static_cast<std::size_t>(p[0]) * p[2], static_cast<std::size_t>(p[2]) * p[1],
                            static_cast<std::size_t>(p[0]) * p[1]});
    std::vector<float> a(largest, 0.5f), b(largest, 0.25f), c(largest);
    double seconds = 0;
    for (int r = 0; r < repeats; ++r) {
        seconds += secondsOf([&] {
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
        });
    }
    return seconds / repeats;
}

void BM_ConformerBlock(benchmark::State& state) {
    const int threads = state.range(0) == 0 ? allCores() : static_cast<int>(state.range(0));
    const auto model = loadWithThreads(threads);
    const auto input = blockInput();
    benchmark::DoNotOptimize(model->prediction(input)); // plans and buffers are made on the first call
    double seconds = 0;
    for (auto _ : state)
        seconds += secondsOf([&] { benchmark::DoNotOptimize(model->prediction(input)); });
    const auto perCall = seconds / static_cast<double>(state.iterations());
    state.counters["threads"] = threads;
    state.counters["ms_per_frame"] = 1000 * perCall / encoderBlock.frames;
    state.counters["gemm_share"] = productSeconds(threads, 3) / perCall;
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

// Seconds of one prediction after a first one (which makes the plan and its buffers).
double separatorSeconds(int threads) {
    const auto model = loadWithThreads(threads, separatorBundle());
    const auto& d = separator.dimensions();
    const auto x = testsupport::mil::array(
        "fp32", {1, d.frames, separator.bins()},
        testsupport::mil::ramp(static_cast<std::size_t>(d.frames) * static_cast<std::size_t>(separator.bins()), 1.0));
    const MLDictionaryFeatureProvider input({{"spectrum", MLFeatureValue(x)}});
    benchmark::DoNotOptimize(model->prediction(input));
    return secondsOf([&] { benchmark::DoNotOptimize(model->prediction(input)); });
}

void BM_SeparatorScaling(benchmark::State& state) {
    const int threads = state.range(0) == 0 ? allCores() : static_cast<int>(state.range(0));
    const auto weights = std::filesystem::file_size(separatorBundle() / "weights" / "weight.bin");
    double one = 0, many = 0;
    for (auto _ : state) {
        one = separatorSeconds(1);
        many = separatorSeconds(threads);
    }
    state.counters["weights_MB"] = static_cast<double>(weights) / 1e6;
    state.counters["threads"] = threads;
    state.counters["s_one_thread"] = one;
    state.counters["s_threads"] = many;
    state.counters["speedup"] = one / many;
}
BENCHMARK(BM_SeparatorScaling)->Arg(4)->Arg(0)->ArgName("threads(0=all)")->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
