// Speed and memory of the speech-recognition runtime on models of the base model's dimensions
// (6 + 6 layers of width 512, random weights) stored in float16, q5_1 and q8_0, each on one
// thread and on all cores:
//   BM_WhisperEncode30s     the front end and the encoder of one 30 s window;
//   BM_WhisperDecode100     100 tokens decoded one at a time after the prompt (greedy, no
//                           fallback), the window's cross-attention cache made beforehand; only
//                           the decoder's calls are timed, not the pick of each next token;
//   BM_WhisperTranscribe30s the whole transcription of 30 s (up to a full window of tokens).
// Counters: "ms_per_token" the decoder's time per token; "limit_ms" the time to read every byte
// a token has to read once at "bandwidth_gbs", the memory bandwidth measured right after with as
// many threads on a buffer far larger than the caches; "ratio" = ms_per_token / limit_ms. The
// bytes a token reads are printed by part: "weights_mb" the decoder's stored weights (all but
// the cross-attention keys and values, which are made once per window) with the token embedding
// as the output, "cross_cache_mb" the float16 cross-attention keys and values of every layer,
// "self_cache_mb" the float16 self-attention keys and values at the mean position of the decoded
// tokens. "file_mb" the model file, "rss_mb" the resident memory now (the mapped weights that
// were read, the buffers), and "peak_rss_mb" the peak since the model was loaded (the file's
// writer ran before). The decoder's label names the row kernels it ran.
#include "bench/ResidentMemory.hpp"
#include "platform/accelerate/ComputePool.hpp"
#include "platform/accelerate/HalfConverter.hpp"
#include "platform/core/Host.hpp"
#include "platform/core/Paths.hpp"
#include "platform/whisper/RowKernels.hpp"
#include "platform/whisper/WhisperDecoder.hpp"
#include "platform/whisper/WhisperEncoder.hpp"
#include "platform/whisper/WhisperMel.hpp"
#include "platform/whisper/WhisperModel.hpp"
#include "platform/whisper/WhisperRecognizer.hpp"
#include "tests/support/TinyWhisperModel.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>

#include <malloc.h>
#include <unistd.h>

namespace {

using platform::accelerate::ComputePool;
using namespace platform::whisper;

constexpr double audioSeconds = 30.0;
constexpr int decodedTokens = 100;

// A value of /proc/self/status in MiB ("VmHWM").
double statusMegabytes(const std::string& key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
    }
    return 0.0;
}

// Starts the peak of the resident memory afresh from what is resident now.
void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The one model file in use (a new type drops the previous model), with the encoder output of
// a window of it.
struct BenchModel {
    std::int32_t type = -1;
    double fileMegabytes = 0.0;
    std::shared_ptr<const WhisperModel> model;
    std::vector<float> encoded;
};

std::vector<float> speechLikeAudio() {
    std::mt19937 random(3);
    std::normal_distribution<float> normal(0.0f, 0.05f);
    std::vector<float> samples(static_cast<std::size_t>(audioSeconds * WhisperMel::sampleRate));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] =
            0.3f * std::sin(0.05f * static_cast<float>(i)) * std::sin(0.0007f * static_cast<float>(i)) + normal(random);
    return samples;
}

const BenchModel& benchModel(std::int32_t type) {
    static BenchModel current;
    if (current.type == type) return current;
    current = {};
    const auto path = platform::paths::temporaryDirectory() /
                      ("bench-whisper-" + std::to_string(::getpid()) + "-" + std::to_string(type) + ".bin");
    {
        testsupport::TinyWhisperConfig config;
        config.hparams = {51865, 1500, 512, 8, 6, 448, 512, 8, 6, 80, type};
        config.matrixType = type;
        config.weightScale = 0.02f;
        testsupport::TinyWhisperModel(config).write(path);
    }
    current.type = type;
    current.fileMegabytes = static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0);
    ::malloc_trim(0); // hand the writer's freed heap back, so that it does not count as resident
    resetPeakMemory();
    current.model = WhisperModel::load(path);
    std::filesystem::remove(path); // the mapping keeps the data
    ComputePool pool(platform::host::usableProcessorCount());
    const auto& model = *current.model;
    const auto mel = WhisperMel::compute(model.melFilters(), 80, speechLikeAudio(), 3000 * WhisperMel::hop, pool);
    current.encoded = whisperEncode(model, mel.data.data(), pool);
    return current;
}

// Bytes of stored weights one decoded token reads: every decoder matrix but the cross-attention
// keys and values (made once per window), the float32 vectors, and the token embedding as the
// output.
double decoderWeightBytes(const WhisperModel& model) {
    const auto& w = model.weights();
    double bytes = static_cast<double>(w.tokenEmbedding.sizeBytes());
    auto linear = [&](const WhisperLinear& l) {
        bytes += static_cast<double>(l.weight.sizeBytes() + l.bias.size() * sizeof(float));
    };
    auto norm = [&](const WhisperNorm& n) { bytes += static_cast<double>(2 * n.weight.size() * sizeof(float)); };
    for (const auto& layer : w.decoderLayers) {
        for (const auto* l : {&layer.attn.query, &layer.attn.key, &layer.attn.value, &layer.attn.out,
                              &layer.crossAttn.query, &layer.crossAttn.out, &layer.mlp0, &layer.mlp2})
            linear(*l);
        for (const auto* n : {&layer.attnLn, &layer.crossAttnLn, &layer.mlpLn})
            norm(*n);
    }
    norm(w.decoderLn);
    return bytes;
}

// Bytes of float16 keys and values over `positions` positions of every decoder layer.
double cacheBytes(const WhisperModel& model, double positions) {
    const auto& h = model.hparams();
    return 2.0 * h.nTextLayer * positions * h.nTextState * sizeof(std::uint16_t);
}

// Bytes per second of a streaming read of a 1 GiB buffer, far larger than the last-level cache,
// read once per pass and split over the pool as the decoder splits its products; the best of a
// few passes.
double memoryBandwidth(ComputePool& pool) {
    constexpr std::size_t words = (std::size_t{1} << 30) / sizeof(std::uint64_t), parts = 256;
    std::vector<std::uint64_t> buffer(words, 1);
    std::vector<std::uint64_t> sums(parts);
    double best = 0.0;
    for (int pass = 0; pass < 5; ++pass) {
        const auto start = std::chrono::steady_clock::now();
        pool.parallelFor(parts, [&](std::size_t part) {
            std::uint64_t sum = 0;
            for (std::size_t i = part * (words / parts); i < (part + 1) * (words / parts); ++i)
                sum += buffer[i];
            sums[part] = sum;
        });
        const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
        benchmark::DoNotOptimize(sums.data());
        best = std::max(best, static_cast<double>(words * sizeof(std::uint64_t)) / seconds.count());
    }
    return best;
}

// The memory counters, and the kernel forms in the label.
void reportMemory(benchmark::State& state, const BenchModel& bench) {
    state.counters["file_mb"] = bench.fileMegabytes;
    state.counters["rss_mb"] = bench::residentMegabytes();
    state.counters["peak_rss_mb"] = statusMegabytes("VmHWM");
    state.SetLabel(std::string("rows ") + RowKernels::best().name + ", halves " +
                   platform::accelerate::HalfConverter::fastest().name);
}

int threadsOf(const benchmark::State& state) { return static_cast<int>(state.range(1)); }

void BM_WhisperEncode30s(benchmark::State& state) {
    const auto& bench = benchModel(static_cast<std::int32_t>(state.range(0)));
    const auto samples = speechLikeAudio();
    ComputePool pool(threadsOf(state));
    for (auto _ : state) {
        const auto mel = WhisperMel::compute(bench.model->melFilters(), 80, samples, 3000 * WhisperMel::hop, pool);
        benchmark::DoNotOptimize(whisperEncode(*bench.model, mel.data.data(), pool));
    }
    reportMemory(state, bench);
}

void BM_WhisperDecode100(benchmark::State& state) {
    const auto& bench = benchModel(static_cast<std::int32_t>(state.range(0)));
    const auto& vocabulary = bench.model->vocabulary();
    ComputePool pool(threadsOf(state));
    WhisperDecoder decoder(*bench.model, bench.encoded, pool);
    const std::vector<int> prompt{vocabulary.sot(), vocabulary.languageToken(0), vocabulary.transcribe(),
                                  vocabulary.noTimestamps()};
    double best = std::numeric_limits<double>::infinity();
    for (auto _ : state) {
        decoder.reset();
        auto logits = decoder.decode(prompt);
        std::chrono::duration<double> seconds{0};
        for (int i = 0; i < decodedTokens; ++i) {
            const int token =
                static_cast<int>(std::max_element(logits.begin(), logits.begin() + vocabulary.eot()) - logits.begin());
            const auto start = std::chrono::steady_clock::now();
            logits = decoder.decode(std::span(&token, 1));
            seconds += std::chrono::steady_clock::now() - start;
        }
        state.SetIterationTime(seconds.count());
        best = std::min(best, seconds.count());
    }
    reportMemory(state, bench);
    const double bandwidth = memoryBandwidth(pool);
    resetPeakMemory(); // the bandwidth buffer is gone again
    const double perTokenMs = best / decodedTokens * 1e3;
    // Token i of the decoded ones sits at position prompt + i and reads the keys and values of
    // positions 0 ... prompt + i.
    const double meanPositions = static_cast<double>(prompt.size()) + (decodedTokens + 1) / 2.0;
    const double weights = decoderWeightBytes(*bench.model);
    const double cross = cacheBytes(*bench.model, bench.model->hparams().nAudioCtx);
    const double self = cacheBytes(*bench.model, meanPositions);
    const double limitMs = (weights + cross + self) / bandwidth * 1e3;
    state.counters["weights_mb"] = weights / 1e6;
    state.counters["cross_cache_mb"] = cross / 1e6;
    state.counters["self_cache_mb"] = self / 1e6;
    state.counters["bandwidth_gbs"] = bandwidth / 1e9;
    state.counters["ms_per_token"] = perTokenMs;
    state.counters["limit_ms"] = limitMs;
    state.counters["ratio"] = perTokenMs / limitMs;
}

// The whole transcription of 30 s: front end, encoder, and greedy decoding of the window
// (without fallback) until the end token or a full window of tokens.
void BM_WhisperTranscribe30s(benchmark::State& state) {
    const auto& bench = benchModel(static_cast<std::int32_t>(state.range(0)));
    const WhisperRecognizer recognizer(bench.model);
    const auto samples = speechLikeAudio();
    FullParams params;
    params.nThreads = threadsOf(state);
    params.temperatureInc = 0.0f;
    params.printProgress = false;
    std::size_t tokens = 0;
    for (auto _ : state) {
        const auto result = recognizer.run(params, samples);
        tokens = result.segments.empty() ? 0 : result.segments[0].tokens.size();
    }
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["rtf"] =
        benchmark::Counter(audioSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    reportMemory(state, bench);
}

// Per stored type, float16 (1), q5_1 (7) then q8_0 (8), so each model is made once: every benchmark on
// one thread and on all cores, the decoder also on four threads; the decoder runs its 100 tokens
// five times and "ms_per_token" is the best run, as the machine may be shared.
[[maybe_unused]] const bool registered = [] {
    const int allCores = platform::host::usableProcessorCount();
    std::vector<int> decoderThreads{1};
    if (allCores > 4) decoderThreads.push_back(4);
    if (allCores > 1) decoderThreads.push_back(allCores);
    for (int type : {1, 7, 8}) {
        const std::string name = type == 1 ? "f16" : type == 7 ? "q5_1" : "q8_0";
        for (int threads : {1, allCores}) {
            benchmark::RegisterBenchmark(("BM_WhisperEncode30s/" + name).c_str(), BM_WhisperEncode30s)
                ->Args({type, threads})
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
        for (int threads : decoderThreads) {
            benchmark::RegisterBenchmark(("BM_WhisperDecode100/" + name).c_str(), BM_WhisperDecode100)
                ->Args({type, threads})
                ->Iterations(5)
                ->Unit(benchmark::kMillisecond)
                ->UseManualTime();
        }
        for (int threads : {1, allCores}) {
            benchmark::RegisterBenchmark(("BM_WhisperTranscribe30s/" + name).c_str(), BM_WhisperTranscribe30s)
                ->Args({type, threads})
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    return true;
}();

} // namespace
