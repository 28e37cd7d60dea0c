// PocketTTS streaming synthesis of 8 and 17 chunks of 62 frames each (no end of speech, 1054
// frames for 17) on near-free fake models. Reported: the median cost of frames 900-1000
// against that of frames 1-100 ("lateOverEarly", near 1: the work per frame does not grow with
// the frames made before), and the peak growth of anonymous memory beyond the collected
// samples ("extraMiB": the fresh caches of a chunk or two, the same for 8 and 17 chunks).
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsModelStore.hpp"
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizer.hpp"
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

// Three-word sentences: one chunk each under a limit of 16 tokens, 62 frames each by the estimate.
std::string longText(std::int64_t sentences) {
    std::string text;
    for (std::int64_t sentence = 0; sentence < sentences; ++sentence) {
        const char letter = static_cast<char>('a' + sentence);
        const std::string word(2, letter);
        text.append(word).append(" ").append(word).append(" ").append(word).append(". ");
    }
    return text;
}

// The median time between the frames `from` to `to`: chunk boundaries (one conditioning each)
// and scheduling noise of a shared machine do not move it.
double medianGap(const std::vector<Clock::time_point>& times, std::size_t from, std::size_t to) {
    std::vector<double> gaps;
    for (std::size_t index = from; index < to; ++index)
        gaps.push_back(std::chrono::duration<double>(times[index + 1] - times[index]).count());
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
    return gaps[gaps.size() / 2];
}

void streamedFrames(benchmark::State& run) {
    const testsupport::TempHome home;
    const fakes::PocketTtsFakeKinds kinds(false);
    const norvox::ModelHub offlineHub(platform::files::FileSystem::standard(), {.offline = true});
    fakes::writeEnglishPack(home.path() / "Models/pocket-tts/v2.1/english");
    norvox::PocketTtsModelStore store(norvox::PocketTtsLanguage::english, home.path(), norvox::PocketTtsPrecision::fp16,
                                      norvox::PocketTtsModelPlacement::gpu, norvox::PocketTtsComputeUnits::defaults(),
                                      offlineHub);
    store.loadIfNeeded();
    const auto voice = fakes::snapshotVoice(4);
    const auto text = longText(run.range(0));
    for (auto _ : run) {
        std::vector<Clock::time_point> times{Clock::now()};
        std::vector<float> samples;
        bench::AnonymousMemoryPeak memory;
        synth::withModelStore(store, [&](const synth::Context& context) {
            auto frames = synth::synthesizeStreaming(context, text, voice, {.seed = 1, .maxTokensPerChunk = 16});
            while (auto frame = frames.next()) {
                samples.insert(samples.end(), frame->samples.begin(), frame->samples.end());
                times.push_back(Clock::now());
            }
        });
        const auto peak = memory.finish();
        run.counters["frames"] = static_cast<double>(times.size() - 1);
        if (times.size() > 1000) run.counters["lateOverEarly"] = medianGap(times, 900, 1000) / medianGap(times, 1, 100);
        const auto collected = static_cast<double>(samples.capacity() * sizeof(float));
        run.counters["extraMiB"] = (static_cast<double>(peak) - collected) / (1024.0 * 1024.0);
    }
}
BENCHMARK(streamedFrames)->ArgName("chunks")->Arg(8)->Arg(17)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
