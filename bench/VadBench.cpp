// Voice activity detection and enhancement on near-free fake models, so the numbers show the
// engines' own cost.
//   BM_VadCost / BM_VqeCost: 1 and 10 minutes of audio through the detector (processAudioSamples)
//     and the enhancer (process, 256 ms blocks); "ratio" is the 10-minute time over the 1-minute
//     time, near 10 when the cost grows linearly with the audio.
//   BM_VqeStreamMemory/<minutes>: a clip fed to a 16 ms stream in 256-sample pieces;
//     "anon_rss_growth_MiB" is the largest growth of anonymous resident memory meanwhile, which
//     must stay the same from 1 to 10 minutes.
#include "Norvox/VAD/LocalVqeManager.hpp"
#include "Norvox/VAD/VadManager.hpp"
#include "bench/Measurements.hpp"
#include "tests/support/TempHome.hpp"
#include "tests/support/VadFakes.hpp"

#include <benchmark/benchmark.h>

#include <malloc.h>

namespace {

using namespace norvox;

constexpr std::size_t samplesPerMinute = std::size_t{60} * 16000;

// Audio whose level changes every second, so the detector sees speech and silence.
std::vector<float> clip(std::size_t minutes) {
    std::vector<float> samples(minutes * samplesPerMinute);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = (i / 16000) % 2 ? 0.9f : 0.05f;
    return samples;
}

// Times `run` on 1 and 10 minutes of audio and reports both and their ratio.
void reportRatio(benchmark::State& state, const std::function<void(const std::vector<float>&)>& run) {
    const auto short_ = clip(1);
    const auto long_ = clip(10);
    double one = 0;
    double ten = 0;
    for (auto _ : state) {
        one += bench::secondsOf([&] { run(short_); });
        ten += bench::secondsOf([&] { run(long_); });
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["1min_s"] = one / iterations;
    state.counters["10min_s"] = ten / iterations;
    state.counters["ratio"] = ten / one;
}

void BM_VadCost(benchmark::State& state) {
    testsupport::TempHome home;
    testsupport::TempDir folder;
    VadManager vad(VadConfig::defaultValue(),
                   platform::coreml::MLModel::load(testsupport::vad::writeSileroModel(folder.path())));
    reportRatio(state, [&](const std::vector<float>& samples) {
        benchmark::DoNotOptimize(vad.processAudioSamples(samples).size());
    });
}
BENCHMARK(BM_VadCost)->Unit(benchmark::kMillisecond)->Iterations(3);

std::shared_ptr<const platform::coreml::MLModel> enhancer(const std::filesystem::path& folder, LocalVqeChunk chunk) {
    return platform::coreml::MLModel::load(testsupport::vad::writeLocalVqeModel(folder, LocalVqeVariant::v13, chunk));
}

void BM_VqeCost(benchmark::State& state) {
    testsupport::TempHome home;
    testsupport::TempDir folder;
    const LocalVqeManager vqe(LocalVqeConfig::defaultValue(), enhancer(folder.path(), LocalVqeChunk::batch256ms));
    reportRatio(state,
                [&](const std::vector<float>& samples) { benchmark::DoNotOptimize(vqe.process(samples).size()); });
}
BENCHMARK(BM_VqeCost)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_VqeStreamMemory(benchmark::State& state) {
    testsupport::TempHome home;
    testsupport::TempDir folder;
    LocalVqeConfig config;
    config.chunk = LocalVqeChunk::realtime16ms;
    const LocalVqeManager vqe(config, enhancer(folder.path(), config.chunk));
    const auto minutes = static_cast<std::size_t>(state.range(0));
    const std::vector<float> piece(256, 0.25f);
    const std::vector<float> silence(256, 0.0f);
    malloc_trim(0);
    std::int64_t growth = 0;
    for (auto _ : state) {
        const auto stream = vqe.makeStream();
        bench::AnonymousMemoryPeak memory;
        for (std::size_t fed = 0; fed < minutes * samplesPerMinute; fed += piece.size())
            benchmark::DoNotOptimize(stream->enhance(piece, silence).size());
        benchmark::DoNotOptimize(stream->flush().size());
        growth = std::max(growth, memory.finish());
    }
    state.counters["anon_rss_growth_MiB"] = static_cast<double>(growth) / (1 << 20);
}
BENCHMARK(BM_VqeStreamMemory)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
