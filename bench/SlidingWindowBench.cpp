// Thirty minutes of live audio through the sliding-window engine over the fake TDT recognizer,
// fed in one-second buffers. The engine keeps only about 26 s of samples plus the newest input,
// so its memory must stay flat: "MiB growth" is the resident memory after minute 30 less that
// after minute 1, which only the kept tokens ("token MiB") and the transcripts should account
// for; "ms/window" is the mean time per window, for minute 1 and minute 30.
#include "Norvox/Streaming/SlidingWindowAsrManager.hpp"
#include "bench/ResidentMemory.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/TdtFakes.hpp"
#include "tests/support/TempHome.hpp"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using namespace norvox;
namespace tdt = testsupport::tdt;

constexpr int minutes = 30;
constexpr std::size_t samplesPerMinute = std::size_t{60} * 16000;

// One minute of speech: a word every fourth encoder frame, ids cycling.
std::vector<float> minuteOfSpeech() {
    tdt::ScriptedAudio clip;
    const int frames = static_cast<int>(samplesPerMinute) / tdt::samplesPerFrame;
    for (int frame = 0; frame < frames; ++frame) {
        if (frame % 4 == 0) {
            clip.token(100 + (frame / 4) % 500);
        } else {
            clip.silence();
        }
    }
    return clip.samples();
}

// Windows whose right context has arrived after `seconds` of default geometry: ends 13, 24, 35 ... s.
int windowsAfter(int seconds) { return seconds < 13 ? 0 : (seconds - 13) / 11 + 1; }

void BM_SlidingWindowThirtyMinuteStream(benchmark::State& state) {
    testsupport::TempDir folder;
    tdt::writeTdtBundle(folder.path(), tdt::specFor(AsrModelVersion::v3));
    const auto models = AsrModels::loadLocal(folder.path(), AsrModelVersion::v3);
    const auto minute = minuteOfSpeech();

    for (auto _ : state) {
        auto engine = SlidingWindowAsrManager::create();
        engine->loadModels(models);
        engine->startStreaming(AudioSource::microphone);
        const auto updates = engine->transcriptionUpdates();
        int received = 0;
        std::size_t tokens = 0;
        double firstWindow = 0, lastWindow = 0, firstResident = 0, lastResident = 0;
        for (int m = 1; m <= minutes; ++m) {
            const auto start = std::chrono::steady_clock::now();
            const int before = received;
            for (std::size_t second = 0; second < samplesPerMinute; second += 16000)
                engine->streamAudio(
                    testsupport::audio::monoBuffer(std::span<const float>(minute).subspan(second, 16000)));
            // The minute is done once its windows are published.
            while (received < windowsAfter(60 * m)) {
                const auto update = updates->receive();
                if (!update) break;
                tokens += update->tokenIds.size();
                ++received;
            }
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const double perWindow = seconds / std::max(1, received - before);
            if (m == 1) {
                firstWindow = perWindow;
                firstResident = bench::residentMegabytes();
            } else if (m == minutes) {
                lastWindow = perWindow;
                lastResident = bench::residentMegabytes();
            }
        }
        engine->finish();
        state.counters["ms/window@1min"] = firstWindow * 1e3;
        state.counters["ms/window@30min"] = lastWindow * 1e3;
        state.counters["MiB growth"] = lastResident - firstResident;
        // Kept ids and frames of the tokens decoded after minute 1.
        state.counters["token MiB"] =
            static_cast<double>(tokens) * (minutes - 1) / minutes * (sizeof(int) + sizeof(std::int64_t)) / (1 << 20);
    }
}
BENCHMARK(BM_SlidingWindowThirtyMinuteStream)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
