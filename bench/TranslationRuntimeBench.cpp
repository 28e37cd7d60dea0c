// Decoding speed of the translation runtime with a model of M2M100-418M's dimensions (random
// int8 weights): greedy and beam-4 translation of a 20-token source into exactly 32 tokens, on
// one thread and on all cores. "tokens_per_s" counts target tokens (one per decoding step, the
// encoder pass included in the time); "model_mb" is what the loaded weights hold, "rss_mb" the
// process's resident memory after the runs, and "bytes_per_parameter" that resident memory
// (program and activations included) over the parameters: about 1 with int8 weights kept as
// int8, against 4 for float32.
#include "bench/ResidentMemory.hpp"
#include "platform/core/Paths.hpp"
#include "platform/ctranslate2/RuntimeTranslatorEngine.hpp"
#include "tests/support/TinyTranslationModel.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include <unistd.h>

namespace {

using namespace platform::ctranslate2;

constexpr std::size_t targetTokens = 32;

struct LoadedModel {
    std::shared_ptr<const TransformerModel> model;
    double parameters = 0;
};

// 128112 tokens, width 1024 with 16 heads, feed-forward 4096, 12 + 12 layers, 1024 positions.
const LoadedModel& m2m100Sized() {
    static const LoadedModel loaded = [] {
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
        const auto folder = platform::paths::temporaryDirectory() / ("bench-translation-" + std::to_string(::getpid()));
        double parameters = 0;
        {
            const testsupport::TinyTranslationModel file(config);
            for (const auto& record : file.records)
                if (!record.name.ends_with("_scale"))
                    parameters += static_cast<double>(record.payload.size()) / (record.type == 1   ? 1.0
                                                                                : record.type == 0 ? 4.0
                                                                                                   : 2.0);
            file.writeFolder(folder);
        }
        auto model = TransformerModel::load(folder);
        std::filesystem::remove_all(folder);
        return LoadedModel{std::move(model), parameters};
    }();
    return loaded;
}

void translate(benchmark::State& state, std::size_t beam) {
    const auto& loaded = m2m100Sized();
    RuntimeTranslatorEngine engine(loaded.model, static_cast<int>(state.range(0)));
    std::vector<std::string> source{"__en__"};
    for (int i = 0; i < 18; ++i)
        source.push_back("t" + std::to_string(1000 + 37 * i));
    source.push_back("</s>");
    TranslationOptions options;
    options.beam_size = beam;
    // The end token is forbidden until the last step: every translation takes the same steps.
    options.min_decoding_length = targetTokens;
    options.max_decoding_length = targetTokens;
    for (auto _ : state)
        benchmark::DoNotOptimize(engine.translate_batch({source}, {{"__de__"}}, options, 0, BatchType::examples));
    state.counters["tokens_per_s"] =
        benchmark::Counter(static_cast<double>(targetTokens * state.iterations()), benchmark::Counter::kIsRate);
    const double resident = bench::residentMegabytes();
    state.counters["rss_mb"] = resident;
    state.counters["model_mb"] = static_cast<double>(loaded.model->storedBytes()) / (1024.0 * 1024.0);
    state.counters["bytes_per_parameter"] = resident * 1024.0 * 1024.0 / loaded.parameters;
    state.counters["parameters_m"] = loaded.parameters / 1e6;
}

void BM_TranslateGreedy(benchmark::State& state) { translate(state, 1); }
void BM_TranslateBeam4(benchmark::State& state) { translate(state, 4); }

const int allCores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

} // namespace

BENCHMARK(BM_TranslateGreedy)->Arg(1)->Arg(allCores)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TranslateBeam4)->Arg(1)->Arg(allCores)->Unit(benchmark::kMillisecond)->UseRealTime();
