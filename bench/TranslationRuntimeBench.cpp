// Loading peak and decoding speed of the translation runtime with a model of M2M100-418M's
// dimensions (random int8 weights). Loading: resident memory growth while the folder loads,
// against the size of its model.bin. Decoding: greedy and beam-4 translation of a 20-token source
// into exactly 32 tokens, on one thread and on all cores. "tokens_per_s" counts target tokens
// (one per decoding step, the encoder pass included in the time); "model_mb" is what the loaded
// weights hold, "rss_mb" the process's resident memory after the runs, and
// "bytes_per_parameter" that resident memory (program and activations included) over the
// parameters: about 1 with int8 weights kept as int8, against 4 for float32.
#include "bench/KernelForms.hpp"
#include "bench/Measurements.hpp"
#include "bench/ResidentMemory.hpp"
#include "platform/accelerate/Int8Gemm.hpp"
#include "platform/core/Host.hpp"
#include "platform/core/Paths.hpp"
#include "platform/ctranslate2/RuntimeTranslatorEngine.hpp"
#include "platform/ctranslate2/TransformerMath.hpp"
#include "tests/support/TinyTranslationModel.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <filesystem>

#include <malloc.h>
#include <unistd.h>

namespace {

using namespace platform::ctranslate2;

constexpr std::size_t targetTokens = 32;

// A folder holding a model of M2M100-418M's dimensions, written once: 128112 tokens, width 1024
// with 16 heads, feed-forward 4096, 12 + 12 layers, 1024 positions.
struct M2m100Folder {
    M2m100Folder() : path(platform::paths::temporaryDirectory() / ("bench-translation-" + std::to_string(::getpid()))) {
        testsupport::TinyTranslationConfig config;
        config.tokens = {"<s>", "<pad>", "</s>", "<unk>", "__en__", "__de__"};
        for (std::size_t i = config.tokens.size(); i < 128112; ++i)
            config.tokens.push_back("t" + std::to_string(i));
        config.width = 1024;
        config.heads = 16;
        config.ffn = 4096;
        config.encoderLayers = 12;
        config.decoderLayers = 12;
        config.positions = 1024;
        config.keepValues = false;
        const testsupport::TinyTranslationModel file(config);
        for (const auto& record : file.records)
            if (!record.name.ends_with("_scale"))
                parameters += static_cast<double>(record.payload.size()) / (record.type == 1   ? 1.0
                                                                            : record.type == 0 ? 4.0
                                                                                               : 2.0);
        file.writeFolder(path);
        fileBytes = static_cast<double>(std::filesystem::file_size(path / "model.bin"));
    }
    ~M2m100Folder() { std::filesystem::remove_all(path); }

    std::filesystem::path path;
    double parameters = 0;
    double fileBytes = 0;
};

const M2m100Folder& m2m100Folder() {
    static const M2m100Folder folder;
    return folder;
}

std::shared_ptr<const TransformerModel> m2m100Sized() {
    static const auto model = TransformerModel::load(m2m100Folder().path);
    return model;
}

constexpr double mebibyte = 1024.0 * 1024.0;

// Resident memory while the folder loads, over what it had before: "peak_mb" against the size
// of model.bin, and "within_limit" 1 when the peak stays within that size plus 32 MiB.
void BM_LoadPeak(benchmark::State& state) {
    const auto& folder = m2m100Folder();
    double peak = 0;
    for (auto _ : state) {
        // Free heap pages left by writing the folder would hide a load's growth.
        ::malloc_trim(0);
        bench::MemoryPeak memory(bench::residentBytes);
        auto model = TransformerModel::load(folder.path);
        peak = std::max(peak, static_cast<double>(memory.finish()));
        benchmark::DoNotOptimize(model);
    }
    state.counters["file_mb"] = folder.fileBytes / mebibyte;
    state.counters["peak_mb"] = peak / mebibyte;
    state.counters["peak_over_file"] = peak / folder.fileBytes;
    state.counters["within_limit"] = peak <= folder.fileBytes + 32 * mebibyte ? 1 : 0;
}

// A 20-token source and options under which every translation takes exactly targetTokens steps.
struct Workload {
    std::vector<std::string> source{"__en__"};
    TranslationOptions options;

    explicit Workload(std::size_t beam) {
        for (int i = 0; i < 18; ++i)
            source.push_back("t" + std::to_string(1000 + 37 * i));
        source.push_back("</s>");
        options.beam_size = beam;
        // The end token is forbidden until the last step.
        options.min_decoding_length = targetTokens;
        options.max_decoding_length = targetTokens;
    }

    void run(RuntimeTranslatorEngine& engine, DecodingProfile* profile = nullptr) const {
        benchmark::DoNotOptimize(
            engine.translate_batch({source}, {{"__de__"}}, options, 0, BatchType::examples, profile));
    }
};

const char* logitFormName(LogitForm form) {
    return form == LogitForm::avx512 ? "avx512" : form == LogitForm::avx2 ? "avx2" : "portable";
}

// The forms of the translator's kernels, for every line's label.
std::string translatorForms() {
    return std::string("int8 ") + bench::formName(platform::accelerate::bestInt8Kernel()) + ", logits " +
           logitFormName(bestLogitForm()) + ", maps " + bench::activationForm();
}

void translate(benchmark::State& state, std::size_t beam) {
    const auto model = m2m100Sized();
    RuntimeTranslatorEngine engine(model, static_cast<int>(state.range(0)));
    const Workload workload(beam);
    for (auto _ : state)
        workload.run(engine);
    state.counters["tokens_per_s"] =
        benchmark::Counter(static_cast<double>(targetTokens * state.iterations()), benchmark::Counter::kIsRate);
    const double resident = bench::residentMegabytes();
    state.counters["rss_mb"] = resident;
    state.counters["model_mb"] = static_cast<double>(model->storedBytes()) / mebibyte;
    state.counters["bytes_per_parameter"] = resident * mebibyte / m2m100Folder().parameters;
    state.counters["parameters_m"] = m2m100Folder().parameters / 1e6;
    state.SetLabel(translatorForms());
}

void BM_TranslateGreedy(benchmark::State& state) { translate(state, 1); }
void BM_TranslateBeam4(benchmark::State& state) { translate(state, 4); }

// Greedy and beam-4 translations in turn on one engine, so that their speeds are measured under
// the same load ("load", the machine's load average, beside them): "beam4_over_greedy" is the
// ratio of their target tokens per second, and the "<mode>_<part>_ms" counters the time per
// decoding step of each part (the encoder's per translation).
void BM_BeamOverGreedy(benchmark::State& state) {
    RuntimeTranslatorEngine engine(m2m100Sized(), static_cast<int>(state.range(0)));
    const Workload greedy(1), beam(4);
    DecodingProfile profiles[2];
    double seconds[2] = {0, 0};
    double processorSeconds[2] = {0, 0};
    for (auto _ : state)
        for (int mode = 0; mode < 2; ++mode) {
            const auto start = std::clock();
            seconds[mode] += bench::secondsOf([&] { (mode == 0 ? greedy : beam).run(engine, &profiles[mode]); });
            processorSeconds[mode] += static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
        }
    const char* names[2] = {"greedy", "beam4"};
    for (int mode = 0; mode < 2; ++mode) {
        const auto& p = profiles[mode];
        const auto perStep = [&](double total) {
            return 1e3 * total / static_cast<double>(std::max<std::size_t>(1, p.steps));
        };
        const std::string name = names[mode];
        state.counters[name + "_tokens_per_s"] = static_cast<double>(targetTokens * state.iterations()) / seconds[mode];
        state.counters[name + "_encoder_ms"] = 1e3 * p.encoder / static_cast<double>(state.iterations());
        state.counters[name + "_self_attention_ms"] = perStep(p.selfAttention);
        state.counters[name + "_cross_attention_ms"] = perStep(p.crossAttention);
        state.counters[name + "_feed_forward_ms"] = perStep(p.feedForward);
        state.counters[name + "_output_projection_ms"] = perStep(p.outputProjection);
        state.counters[name + "_beam_bookkeeping_ms"] = perStep(p.search);
    }
    state.counters["beam4_over_greedy"] = seconds[0] / seconds[1];
    // The same ratio in processor time, which on one thread is the work itself, without the time
    // spent waiting for a processor on a busy machine.
    state.counters["beam4_over_greedy_cpu"] = processorSeconds[0] / processorSeconds[1];
    state.counters["load"] = bench::loadAverage();
    state.SetLabel(translatorForms());
}

// One int8 product of the output projection's shape (128112 x 1024 weights) on the calling
// thread, for 1 row (greedy) and 4 rows (beam 4), by each kernel this processor runs:
// "weight_gb_per_s" is the rate the weights pass at, so 4 rows at the rate of 1 are free.
void BM_Int8Projection(benchmark::State& state) {
    namespace acc = platform::accelerate;
    const auto kernel = static_cast<acc::Int8Kernel>(state.range(0));
    if (!acc::int8KernelAvailable(kernel)) return state.SkipWithError("this processor lacks the kernel");
    const int m = static_cast<int>(state.range(1)), n = 128112, k = 1024;
    std::vector<std::int8_t> a(static_cast<std::size_t>(m) * k, 3), b(static_cast<std::size_t>(n) * k, -5);
    std::vector<float> aScales(m, 1.0f), bScales(n, 1.0f), c(static_cast<std::size_t>(m) * n);
    const acc::Int8GemmArguments g{m, n, k, a.data(), aScales.data(), b.data(), bScales.data(), nullptr, c.data(), n};
    for (auto _ : state) {
        acc::int8Gemm(kernel, g);
        benchmark::DoNotOptimize(c.data());
    }
    state.counters["weight_gb_per_s"] = benchmark::Counter(
        static_cast<double>(b.size()) * static_cast<double>(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
    state.SetLabel(std::string("int8 ") + bench::formName(kernel));
}

const int allCores = platform::host::usableProcessorCount();

} // namespace

BENCHMARK(BM_LoadPeak)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BeamOverGreedy)->Arg(1)->Arg(allCores)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Int8Projection)
    ->ArgsProduct({{static_cast<int>(platform::accelerate::Int8Kernel::portable),
                    static_cast<int>(platform::accelerate::Int8Kernel::avx2),
                    static_cast<int>(platform::accelerate::Int8Kernel::avx512Vnni)},
                   {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_TranslateGreedy)->Arg(1)->Arg(allCores)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TranslateBeam4)->Arg(1)->Arg(allCores)->Unit(benchmark::kMillisecond)->UseRealTime();
