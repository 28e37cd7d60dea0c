// The legacy seven-stage Kokoro chain on near-free fake stage models for 64 and 512 ids (one
// frame per id): the time should grow with the ids (the 512-id run about 8 times the 64-id one),
// and resident memory after 200 calls should be what it was after 10 ("rss_growth_mb" near 0):
// every intermediate array is released with its call.
#include "ResidentMemory.hpp"

#include "Norvox/TTS/Kokoro/KokoroAneStage.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneSynthesizer.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/support/KokoroV3Fakes.hpp"
#include "tests/support/TempHome.hpp"

#include <benchmark/benchmark.h>

#include <map>

namespace {

void sevenStageChain(benchmark::State& run) {
    const auto ids = static_cast<std::size_t>(run.range(0));
    const testsupport::TempDir folder;
    testsupport::kokoro::V3FolderOptions options;
    options.durations.assign(ids, 1.0f);
    testsupport::kokoro::writeStageBundles(folder.path(), options);
    std::map<norvox::KokoroAneStage, std::shared_ptr<const platform::coreml::MLModel>> models;
    for (const auto stage : norvox::allKokoroAneStages)
        models.emplace(stage, platform::coreml::MLModel::load(folder.path() / norvox::bundleName(stage)));
    const norvox::KokoroAneSynthesizer::StageModels stages = [&](norvox::KokoroAneStage stage) {
        return models.at(stage);
    };
    const std::vector<std::int32_t> tokens(ids, 5);
    const std::vector<float> styleS(128, 0.5f), styleTimbre(128, 0.25f);
    const auto once = [&] {
        benchmark::DoNotOptimize(norvox::KokoroAneSynthesizer::synthesize(tokens, styleS, styleTimbre, 1, stages));
    };
    for (int i = 0; i < 10; ++i)
        once();
    const auto afterTen = bench::residentMegabytes();
    for (int i = 0; i < 190; ++i)
        once();
    run.counters["rss_growth_mb"] = bench::residentMegabytes() - afterTen;
    for (auto _ : run)
        once();
    run.SetItemsProcessed(run.iterations() * static_cast<std::int64_t>(ids));
}
BENCHMARK(sevenStageChain)->ArgName("ids")->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond);

} // namespace
