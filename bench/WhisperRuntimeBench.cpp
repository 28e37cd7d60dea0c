// Real-time factor of the speech-recognition runtime on 30 s of audio with a model of the
// base model's dimensions (random float16 weights): the front end plus encoder, and the
// whole transcription, each with one thread and with all cores. The
// "rtf" counter is processing time over audio time (below 1 is faster than real time);
// "rss_mb" is the resident memory with the model loaded, "peak_rss_mb" the process's peak
// (which includes the in-memory model file written at start-up).
#include "bench/ResidentMemory.hpp"
#include "platform/core/Paths.hpp"
#include "platform/whisper/WhisperEncoder.hpp"
#include "platform/whisper/WhisperMath.hpp"
#include "platform/whisper/WhisperMel.hpp"
#include "platform/whisper/WhisperModel.hpp"
#include "platform/whisper/WhisperRecognizer.hpp"
#include "tests/support/TinyWhisperModel.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace platform::whisper;

constexpr double audioSeconds = 30.0;

// The base model's dimensions: 6 + 6 layers of width 512 with 8 heads, 80 mel bins.
std::shared_ptr<const WhisperModel> baseModel() {
    static const std::shared_ptr<const WhisperModel> model = [] {
        testsupport::TinyWhisperConfig config;
        config.hparams = {51865, 1500, 512, 8, 6, 448, 512, 8, 6, 80, 1};
        config.weightScale = 0.02f;
        const testsupport::TinyWhisperModel file(config);
        const auto path =
            platform::paths::temporaryDirectory() / ("bench-whisper-" + std::to_string(::getpid()) + ".bin");
        file.write(path);
        auto loaded = WhisperModel::load(path);
        std::filesystem::remove(path);
        return loaded;
    }();
    return model;
}

std::vector<float> speechLikeAudio() {
    std::mt19937 random(3);
    std::normal_distribution<float> normal(0.0f, 0.05f);
    std::vector<float> samples(static_cast<std::size_t>(audioSeconds * WhisperMel::sampleRate));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * std::sin(0.05f * i) * std::sin(0.0007f * i) + normal(random);
    return samples;
}

void report(benchmark::State& state) {
    // Audio seconds per second of processing, inverted: processing time per audio second.
    state.counters["rtf"] = benchmark::Counter(audioSeconds * static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["rss_mb"] = bench::residentMegabytes();
}

void BM_WhisperEncode30s(benchmark::State& state) {
    const auto& model = *baseModel();
    const auto samples = speechLikeAudio();
    math::setThreadCount(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const auto mel = WhisperMel::compute(model.melFilters(), 80, samples, 3000 * WhisperMel::hop);
        benchmark::DoNotOptimize(whisperEncode(model, mel.data.data()));
    }
    report(state);
}

// The whole transcription of 30 s: front end, encoder, and greedy decoding of the window
// (without fallback) until the end token or a full window of tokens.
void BM_WhisperTranscribe30s(benchmark::State& state) {
    const WhisperRecognizer recognizer(baseModel());
    const auto samples = speechLikeAudio();
    FullParams params;
    params.nThreads = static_cast<int>(state.range(0));
    params.temperatureInc = 0.0f;
    params.printProgress = false;
    std::size_t tokens = 0;
    for (auto _ : state) {
        const auto result = recognizer.run(params, samples);
        tokens = result.segments.empty() ? 0 : result.segments[0].tokens.size();
    }
    state.counters["tokens"] = static_cast<double>(tokens);
    report(state);
}

const int allCores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

} // namespace

BENCHMARK(BM_WhisperEncode30s)->Arg(1)->Arg(allCores)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WhisperTranscribe30s)->Arg(1)->Arg(allCores)->Unit(benchmark::kMillisecond)->UseRealTime();
