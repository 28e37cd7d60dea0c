// Long audio on the TDT recognizer with fake models.
//   BM_LongAudioPoolSpeedup: one 2-minute clip on pools of 1 and 4 recognizers whose encoder
//     takes a fixed 20 ms per window; "speedup" is the pool-1 time over the pool-4 time.
//   BM_LongAudioDiskBackedMemory/<minutes>: a file of that length through the disk-backed road;
//     "anon_rss_growth_MiB" is the largest growth of anonymous resident memory during the call
//     (the mapped sample file is left out: its pages belong to the page cache), which must stay
//     the same from 5 to 45 minutes.
#include "Norvox/ASR/TDT/AsrManager.hpp"
#include "bench/Measurements.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/TdtFakes.hpp"
#include "tests/support/TempHome.hpp"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <string>

namespace {

using namespace norvox;
using bench::AnonymousMemoryPeak;
using bench::secondsOf;
using testsupport::tdt::ScriptedAudio;

// A token every eighth frame, 80 distinct ids in turn, for `frames` frames.
std::vector<float> speech(std::int64_t frames) {
    ScriptedAudio clip;
    for (std::int64_t frame = 0; frame < frames; ++frame)
        frame % 8 == 3 ? clip.token(10 + static_cast<int>((frame / 8) % 80)) : clip.silence();
    return clip.samples();
}

AsrModels models(const std::filesystem::path& folder, const std::string& encoderParameters) {
    auto spec = testsupport::tdt::specFor(AsrModelVersion::v2);
    spec.encoderParameters = encoderParameters;
    testsupport::tdt::writeTdtBundle(folder, spec);
    return AsrModels::loadLocal(folder, AsrModelVersion::v2);
}

ASRConfig poolOf(int size) {
    ASRConfig::Parameters parameters;
    parameters.parallelChunkConcurrency = size;
    return ASRConfig(parameters);
}

void BM_LongAudioPoolSpeedup(benchmark::State& state) {
    testsupport::TempHome home;
    testsupport::TempDir folder;
    const auto bundle = models(folder.path(), R"({"latencyMicroseconds": 20000})");
    const auto samples = speech(1500); // 120 s, ten windows
    const auto one = AsrManager::create(poolOf(1), bundle);
    const auto four = AsrManager::create(poolOf(4), bundle);
    double serial = 0;
    double pooled = 0;
    for (auto _ : state) {
        auto decoderState = TdtDecoderState::make(2);
        serial += secondsOf([&] { benchmark::DoNotOptimize(one->transcribe(samples, decoderState).text); });
        pooled += secondsOf([&] { benchmark::DoNotOptimize(four->transcribe(samples, decoderState).text); });
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["pool1_s"] = serial / iterations;
    state.counters["pool4_s"] = pooled / iterations;
    state.counters["speedup"] = serial / pooled;
}
BENCHMARK(BM_LongAudioPoolSpeedup)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LongAudioDiskBackedMemory(benchmark::State& state) {
    testsupport::TempHome home;
    testsupport::TempDir folder;
    const auto bundle = models(folder.path() / "bundle", "{}");
    const auto file = folder.path() / "long.wav";
    {
        // Written in one go and dropped again before the measurement starts.
        const std::int64_t frames = state.range(0) * 60 * 16000 / 1280;
        testsupport::audio::writeAudioFile(file, 16000, {speech(frames)});
    }
    malloc_trim(0); // the clip's samples go back to the system, not into the measurement
    const auto recognizer = AsrManager::create(poolOf(4), bundle);
    std::int64_t growth = 0;
    for (auto _ : state) {
        auto decoderState = TdtDecoderState::make(2);
        AnonymousMemoryPeak memory;
        benchmark::DoNotOptimize(recognizer->transcribe(file, decoderState).text);
        growth = std::max(growth, memory.finish());
    }
    state.counters["anon_rss_growth_MiB"] = static_cast<double>(growth) / (1 << 20);
}
BENCHMARK(BM_LongAudioDiskBackedMemory)->Arg(5)->Arg(45)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
