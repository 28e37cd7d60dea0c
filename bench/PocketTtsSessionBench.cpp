// A PocketTTS session fed 50 and 200 text pieces (one chunk each, end of speech at the first
// step, five frames) on near-free fake models. Reported: the median time of pieces 181-200
// against that of pieces 1-20 ("lateOverEarly", near 1: a piece costs the same however many
// came before), and the peak growth of anonymous memory ("peakMiB": one copy of the voice
// cache per chunk, freed after it, so the same for 50 and 200 pieces).
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsModelStore.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSession.hpp"
#include "bench/Measurements.hpp"
#include "tests/support/PocketTtsFakes.hpp"
#include "tests/support/PocketTtsPack.hpp"
#include "tests/support/TempHome.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

namespace {

namespace synth = norvox::PocketTtsSynthesizer;
namespace fakes = testsupport::pocket;
using Clock = std::chrono::steady_clock;

constexpr std::size_t maxPieces = 200;
constexpr std::size_t stepsPerChunk = 6; // the end of speech, the tail of five frames, one undecoded step

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

void sessionPieces(benchmark::State& run) {
    const testsupport::TempHome home;
    const fakes::PocketTtsFakeKinds kinds(false);
    const norvox::ModelHub offlineHub(platform::files::FileSystem::standard(), {.offline = true});
    const auto pieces = static_cast<std::size_t>(run.range(0));
    std::vector<float> script((maxPieces + 1) * stepsPerChunk, -10.0F);
    for (std::size_t call = 0; call < script.size(); call += stepsPerChunk)
        script[call] = 0.0F;
    fakes::writeEnglishPack(home.path() / "Models/pocket-tts/v2.1/english", {.eosScript = script});
    norvox::PocketTtsModelStore store(norvox::PocketTtsLanguage::english, home.path(), norvox::PocketTtsPrecision::fp16,
                                      norvox::PocketTtsModelPlacement::gpu, norvox::PocketTtsComputeUnits::defaults(),
                                      offlineHub);
    store.loadIfNeeded();
    const auto voice = fakes::snapshotVoice(4);
    for (auto _ : run) {
        const auto session = synth::withModelStore(store, [&](const synth::Context& context) {
            return synth::makeSession(context, voice, 0.7F, 1, norvox::PocketTtsLanguage::english);
        });
        bench::AnonymousMemoryPeak memory;
        std::vector<Clock::time_point> ends{Clock::now()};
        for (std::size_t piece = 0; piece < pieces; ++piece)
            session->enqueue("aa bb.");
        session->finish();
        std::int64_t current = 0;
        while (auto frame = session->frames().next()) {
            if (*frame->utteranceIndex != current) {
                ends.push_back(Clock::now());
                current = *frame->utteranceIndex;
            }
        }
        ends.push_back(Clock::now());
        run.counters["peakMiB"] = static_cast<double>(memory.finish()) / (1024.0 * 1024.0);
        const auto times = [&](std::size_t from, std::size_t to) {
            std::vector<double> gaps;
            for (std::size_t index = from; index < to && index + 1 < ends.size(); ++index)
                gaps.push_back(std::chrono::duration<double>(ends[index + 1] - ends[index]).count());
            return median(gaps);
        };
        if (pieces == maxPieces) run.counters["lateOverEarly"] = times(180, 200) / times(1, 20);
        run.counters["pieces"] = static_cast<double>(ends.size() - 1);
    }
}
BENCHMARK(sessionPieces)->ArgName("pieces")->Arg(50)->Arg(maxPieces)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
