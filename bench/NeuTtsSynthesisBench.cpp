// NeuTTS decode steps on fake models that cost next to nothing, with a full prompt of 768
// tokens: requests that end after 180, 1100 and 1279 draws (1279 is the most the context
// allows). The per-step cost of the late steps, (t(1279) - t(1100)) / 179, should be near that
// of the early ones, (t(1100) - t(180)) / 920: the decode loop's work per step does not grow
// with the position.
#include "Norvox/TTS/NeuTTS/NeuTtsSynthesizer.hpp"
#include "platform/core/Files.hpp"
#include "tests/support/NeuTtsFakes.hpp"
#include "tests/support/TempHome.hpp"

#include <benchmark/benchmark.h>

namespace {

namespace fixtures = testsupport::neutts;

void request(benchmark::State& run) {
    const fixtures::NeuTtsKinds kinds;
    const testsupport::TempDir dir;
    const auto repoDir = dir.path() / "neutts-2e";
    const auto draws = run.range(0);
    std::vector<std::int64_t> script;
    for (std::int64_t k = 0; k + 1 < draws; ++k)
        script.push_back(fixtures::speech0 + 500 + k % 400);
    script.push_back(fixtures::endToken);
    fixtures::writeRepository(repoDir, {.tokens = script, .promptLength = 768});
    std::string codes = "[";
    for (int i = 0; i < 763; ++i)
        codes += (i > 0 ? "," : "") + std::to_string(i);
    platform::files::writeAtomically(repoDir / "samples/emily.json", R"({"codes": )" + codes + R"(], "text": "hi"})");
    const norvox::NeuTtsSynthesizer synthesizer(std::make_shared<const norvox::NeuTtsModels>(
        norvox::NeuTtsModels::load({.directory = dir.path(), .progressHandler = {}})));
    for (auto _ : run)
        benchmark::DoNotOptimize(synthesizer.synthesize("hi", {.topK = 1}));
    run.SetItemsProcessed(run.iterations() * draws);
}
BENCHMARK(request)->ArgName("draws")->Arg(180)->Arg(1100)->Arg(1279)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace
