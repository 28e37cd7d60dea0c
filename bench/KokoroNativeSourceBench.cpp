// The v3 harmonic source: waveform plus spectrum for 400 and 4000 F0 values. Time per sample
// should stay roughly constant (the 4000-value run about 10 times the 400-value one); the
// working buffers are the output, phases and sines of 300 × N floats each, reported as bytes.
#include "Norvox/TTS/Kokoro/KokoroAneV3NativeSource.hpp"
#include "tests/support/KokoroFixtures.hpp"

#include <benchmark/benchmark.h>
#include <cmath>
#include <vector>

namespace {

void waveformAndSpectrum(benchmark::State& run) {
    const norvox::KokoroAneV3NativeSource source(
        norvox::KokoroAneV3NativeSource::Parameters::fromJson(testsupport::kokoro::nativeSourceJson()));
    std::vector<float> f0(static_cast<std::size_t>(run.range(0)));
    for (std::size_t i = 0; i < f0.size(); ++i)
        f0[i] = 120.0f + 40.0f * std::sin(0.01f * static_cast<float>(i));
    for (auto _ : run)
        benchmark::DoNotOptimize(source.spectrum(source.waveform(f0)));
    const auto samples = static_cast<std::int64_t>(f0.size()) * 300;
    run.SetItemsProcessed(run.iterations() * samples);
    run.counters["working_bytes"] = static_cast<double>(3 * samples * sizeof(float));
}
BENCHMARK(waveformAndSpectrum)->ArgName("f0")->Arg(400)->Arg(4000)->Unit(benchmark::kMillisecond);

} // namespace
