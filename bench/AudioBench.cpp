// Throughput of the audio front end: log-mel frames and sample-rate conversion. Each benchmark
// processes one minute of audio per iteration and reports "RTF" (seconds of work per second of
// audio; below 1 is faster than real time) beside its own rate.
#include "Norvox/Foundation/Audio/AudioConverter.hpp"
#include "Norvox/Foundation/Audio/AudioMelSpectrogram.hpp"
#include "Norvox/Foundation/Audio/AudioSourceFactory.hpp"

#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <soxr.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <unistd.h>

namespace {

constexpr double audioSeconds = 60;

std::vector<float> speechLike(double sampleRate) {
    std::mt19937 random(1);
    std::normal_distribution<float> noise(0, 0.05f);
    std::vector<float> x(static_cast<std::size_t>(audioSeconds * sampleRate));
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = 0.3f * std::sin(static_cast<float>(2 * M_PI * 220 * i / sampleRate)) + noise(random);
    }
    return x;
}

void reportRealTime(benchmark::State& state) {
    state.counters["RTF"] = benchmark::Counter(audioSeconds * static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_MelComputeFlatTransposed(benchmark::State& state) {
    norvox::AudioMelSpectrogram mel;
    const auto x = speechLike(16000);
    int frames = 0;
    for (auto _ : state) {
        auto result = mel.computeFlatTransposed(x, 0);
        frames = result.melLength;
        benchmark::DoNotOptimize(result.mel.data());
    }
    state.counters["frames/s"] = benchmark::Counter(
        static_cast<double>(frames) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    reportRealTime(state);
}
BENCHMARK(BM_MelComputeFlatTransposed)->Unit(benchmark::kMillisecond);

// AudioConverter's path: the pull-and-drain protocol at the highest quality.
void BM_ConverterResample48kTo16k(benchmark::State& state) {
    norvox::AudioConverter converter;
    const auto x = speechLike(48000);
    for (auto _ : state)
        benchmark::DoNotOptimize(converter.resample(x, 48000).data());
    reportRealTime(state);
}
BENCHMARK(BM_ConverterResample48kTo16k)->Unit(benchmark::kMillisecond);

// libsoxr's own best case for the same job: a resampler fed in blocks of range(1) frames,
// output written straight into one array, at recipe range(0) (SOXR_VHQ is what the converter
// uses). A single call over the whole minute is far slower, so blocks are the fair reference.
void BM_SoxrDirect48kTo16k(benchmark::State& state) {
    const auto x = speechLike(48000);
    std::vector<float> out(x.size() / 3 + 4096);
    const soxr_quality_spec_t quality = soxr_quality_spec(static_cast<unsigned long>(state.range(0)), 0);
    const auto block = static_cast<std::size_t>(state.range(1));
    for (auto _ : state) {
        soxr_t resampler = soxr_create(48000, 16000, 1, nullptr, nullptr, &quality, nullptr);
        std::size_t written = 0;
        for (std::size_t at = 0; at <= x.size(); at += block) {
            const bool last = at >= x.size();
            std::size_t used = 0, produced = 0;
            soxr_process(resampler, last ? nullptr : x.data() + at, last ? 0 : std::min(block, x.size() - at), &used,
                         out.data() + written, out.size() - written, &produced);
            written += produced;
        }
        std::size_t produced = 0;
        do {
            soxr_process(resampler, nullptr, 0, nullptr, out.data() + written, out.size() - written, &produced);
            written += produced;
        } while (produced > 0);
        soxr_delete(resampler);
        benchmark::DoNotOptimize(written);
    }
    reportRealTime(state);
}
BENCHMARK(BM_SoxrDirect48kTo16k)
    ->Args({SOXR_VHQ, 4096})
    ->Args({SOXR_VHQ, 16384})
    ->Args({SOXR_VHQ, 65536})
    ->Args({SOXR_HQ, 16384})
    ->Unit(benchmark::kMillisecond);

// The disk-backed source: a 44.1 kHz stereo file streamed to a 16 kHz temporary file and mapped.
void BM_DiskBackedSource44kStereo(benchmark::State& state) {
    const auto path = std::filesystem::temp_directory_path() / ("audio-bench-" + std::to_string(::getpid()) + ".wav");
    {
        const auto tone = speechLike(44100);
        std::vector<float> stereo(tone.size() * 2);
        for (std::size_t i = 0; i < tone.size(); ++i)
            stereo[2 * i] = stereo[2 * i + 1] = tone[i];
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        sf_writef_float(file, stereo.data(), static_cast<sf_count_t>(tone.size()));
        sf_close(file);
    }
    const norvox::AudioSourceFactory factory(platform::files::FileSystem::standard());
    for (auto _ : state) {
        auto made = factory.makeDiskBackedSource(path, 16000);
        benchmark::DoNotOptimize(made.source.sampleCount());
        made.source.cleanup();
    }
    std::filesystem::remove(path);
    reportRealTime(state);
}
BENCHMARK(BM_DiskBackedSource44kStereo)->Unit(benchmark::kMillisecond);

} // namespace
