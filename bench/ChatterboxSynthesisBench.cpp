// The CPU work of one multilingual Chatterbox request on fake models that cost next to nothing:
// prefill embeddings, the caches read and seeded, the guided decode loop with the alignment
// analyzer and the sampler, and the flow and vocoder inputs. Runs of 100 and 900 decode steps
// show the per-step cost (compare (900-step time - 100-step time) / 800 with the per-step
// share of the short run); the vocoder's 4.32 M Gaussian noise values are timed on their own,
// a cost every request pays whatever its length.
#include "Norvox/TTS/Chatterbox/ChatterboxSynthesizer.hpp"
#include "tests/support/ChatterboxFakes.hpp"
#include "tests/support/ChatterboxFixtures.hpp"
#include "tests/support/TempHome.hpp"

#include <benchmark/benchmark.h>

namespace {

namespace fixtures = testsupport::chatterbox;

// "." makes L = 40. Every step but the last two draws a non-speech token, so the flow bucket
// never limits the run: then one speech token and the stop.
std::shared_ptr<norvox::ChatterboxSynthesizer> synthesizerFor(const testsupport::TempDir& dir, std::int64_t steps) {
    const auto repoDir = dir.path() / "chatterbox-multilingual";
    fixtures::writeRepository(repoDir);
    std::vector<std::int64_t> tokens;
    for (std::int64_t k = 0; k + 2 < steps; ++k)
        tokens.push_back(7000 + k % 50);
    tokens.push_back(5);
    tokens.push_back(6562);
    fixtures::writeModels(repoDir, {.tokens = tokens, .prefillLength = 40, .textLength = 4});
    return std::make_shared<norvox::ChatterboxSynthesizer>(std::make_shared<const norvox::ChatterboxModels>(
        norvox::ChatterboxModels::load({.directory = dir.path(), .progressHandler = {}})));
}

void request(benchmark::State& run) {
    const fixtures::ChatterboxKinds kinds;
    const testsupport::TempDir dir;
    const auto synthesizer = synthesizerFor(dir, run.range(0));
    for (auto _ : run)
        benchmark::DoNotOptimize(synthesizer->synthesize(".", "en", {}));
    run.SetItemsProcessed(run.iterations() * run.range(0));
}
BENCHMARK(request)->ArgName("steps")->Arg(100)->Arg(900)->Iterations(2)->Unit(benchmark::kMillisecond);

void vocoderNoise(benchmark::State& run) {
    norvox::SplitMix64 rng(1);
    std::vector<float> noise(std::size_t{9} * 480000);
    for (auto _ : run) {
        for (auto& value : noise)
            value = norvox::ChatterboxSynthesizer::gaussian(rng);
        benchmark::DoNotOptimize(noise.data());
    }
    run.SetItemsProcessed(run.iterations() * static_cast<std::int64_t>(noise.size()));
}
BENCHMARK(vocoderNoise)->Unit(benchmark::kMillisecond);

} // namespace
