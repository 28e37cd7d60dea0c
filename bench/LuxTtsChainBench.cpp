// Cost of the LuxTTS long-text chain on fake models that do almost nothing: a chain of ten spans
// should take about ten times one span (the join appends in place and recomputes only the
// 1440-sample crossfade per span), so the "BigO" line over 1 and 10 spans fits a linear cost.
#include "Norvox/TTS/LuxTTS/LuxTtsManager.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/LuxTtsFakes.hpp"
#include "tests/support/LuxTtsFixtures.hpp"
#include "tests/support/TempHome.hpp"

#include <benchmark/benchmark.h>

namespace {

void BM_LuxTtsChainBySpans(benchmark::State& state) {
    testsupport::TempHome home;
    testsupport::luxtts::LuxTtsFakes kinds;
    auto& files = platform::files::FileSystem::standard();
    testsupport::luxtts::writeRepository(home.path() / "Models" / "luxtts");
    const auto prompt = home.path() / "prompt.wav";
    testsupport::audio::writeAudioFile(prompt, 24000, {testsupport::audio::sine(300, 24000, 48'000, 0.3F)});
    norvox::LuxTtsManager manager(norvox::ModelHub::standard(), norvox::ResourceBundle(files, home.path()),
                                  home.path() / "Models", "gpu");
    manager.initialize();
    // 100 ids fit one pass at this prompt's pace; each further 100 add a span of the same length.
    const std::vector<std::int64_t> text(static_cast<std::size_t>(state.range(0)) * 100, 40);
    const std::vector<std::int64_t> promptIds(50, 40);
    std::size_t samples = 0;
    for (auto _ : state) {
        const auto result = manager.synthesizeTokenIds(text, prompt, promptIds, {.maxRedraws = 0});
        samples = result.samples.size();
        benchmark::DoNotOptimize(result.samples.data());
    }
    state.counters["samples"] = static_cast<double>(samples);
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LuxTtsChainBySpans)->Arg(1)->Arg(10)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

} // namespace
