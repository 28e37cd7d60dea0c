// The streaming Sortformer diarizer's own work per chunk (mel frames, state update, timeline)
// must not grow with the length of the session: over an hour streamed in 0.1 s pieces, the
// per-chunk cost outside the model in minute 30 is about that of minute 1 (ratio near 1), and
// with the timeline's maxStoredFrames set the memory after minute 5 stays flat. The model is
// the fake streaming kind, timed on its own and left out of the per-chunk cost.
#include "Norvox/Diarization/SortformerDiarizer.hpp"
#include "bench/Measurements.hpp"
#include "platform/coreml/MLFunctionKind.hpp"
#include "platform/coreml/MLModelKindRegistry.hpp"
#include "tests/support/SortformerFakes.hpp"
#include "tests/support/SpeakerTones.hpp"
#include "tests/support/TempHome.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <tuple>
#include <vector>

namespace {

using platform::coreml::MLFunctionKind;
using platform::coreml::MLKernelCall;
using platform::coreml::MLKindContext;

constexpr std::size_t sampleRate = 16000;
constexpr std::size_t piece = 1600; // 0.1 s
constexpr int minutes = 60;

// The fake streaming kind, with the time its predictions take added up.
class TimedKind {
public:
    TimedKind()
        : registration_(
              "sortformer.timed", std::make_shared<MLFunctionKind>([nanos = nanos_](const MLKindContext& context) {
                  testsupport::sortformer::registerSortformerFakeKinds();
                  const auto base = platform::coreml::MLModelKindRegistry::shared()
                                        .kind("sortformer.fake.streaming")
                                        ->makeKernel(context);
                  return [nanos, base](const MLKernelCall& call) {
                      const auto start = std::chrono::steady_clock::now();
                      auto outputs = base->predict(call);
                      *nanos +=
                          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                              .count();
                      return outputs;
                  };
              })) {}

    double seconds() const { return static_cast<double>(nanos_->load()) * 1e-9; }

private:
    std::shared_ptr<std::atomic<std::int64_t>> nanos_ = std::make_shared<std::atomic<std::int64_t>>(0);
    platform::coreml::MLModelKindRegistry::ScopedRegistration registration_;
};

// One minute of two tone speakers taking turns every few seconds.
std::vector<float> conversationMinute() {
    std::vector<testsupport::diarization::ToneTurn> turns;
    for (int t = 0; t < 60; t += 5)
        turns.push_back({(t / 5) % 2 == 0 ? 0 : 3, static_cast<double>(t), t + 4.5});
    return testsupport::diarization::speakerTones(turns, 60.0).samples;
}

void hourOfStreaming(benchmark::State& run) {
    testsupport::TempDir folder;
    const TimedKind timed;
    const auto config = norvox::SortformerConfig::defaultValue();
    auto spec = testsupport::sortformer::SortformerModelSpec::forConfig(config);
    spec.kind = "sortformer.timed";
    auto timeline = norvox::DiarizerTimelineConfig::sortformerDefault();
    timeline.maxStoredFrames = 1000;
    const auto minute = conversationMinute();

    double firstMinute = 0, thirtiethMinute = 0;
    std::int64_t firstChunks = 0, thirtiethChunks = 0, memoryAtFive = 0, memoryAtSixty = 0;
    for (auto _ : run) {
        norvox::SortformerDiarizer diarizer(config, timeline);
        diarizer.initialize(
            norvox::SortformerModels::load(config, testsupport::sortformer::writeSortformerModel(folder.path(), spec),
                                           platform::coreml::MLComputeUnits::cpuOnly));
        for (int m = 1; m <= minutes; ++m) {
            const auto modelBefore = timed.seconds();
            const auto framesBefore = diarizer.numFramesProcessed();
            const auto total = bench::secondsOf([&] {
                for (std::size_t at = 0; at < minute.size(); at += piece)
                    benchmark::DoNotOptimize(diarizer.process(std::span(minute).subspan(at, piece), std::nullopt));
            });
            const auto outside = total - (timed.seconds() - modelBefore);
            const auto chunks = (diarizer.numFramesProcessed() - framesBefore) / config.chunkLen;
            if (m == 1) std::tie(firstMinute, firstChunks) = std::pair{outside, chunks};
            if (m == 30) std::tie(thirtiethMinute, thirtiethChunks) = std::pair{outside, chunks};
            if (m == 5) memoryAtFive = bench::anonymousResidentBytes();
            if (m == minutes) memoryAtSixty = bench::anonymousResidentBytes();
        }
    }
    const auto perChunk = [](double seconds, std::int64_t chunks) {
        return chunks > 0 ? seconds / static_cast<double>(chunks) * 1e3 : 0.0;
    };
    run.counters["minute_1_per_chunk_ms"] = perChunk(firstMinute, firstChunks);
    run.counters["minute_30_per_chunk_ms"] = perChunk(thirtiethMinute, thirtiethChunks);
    run.counters["ratio"] = perChunk(thirtiethMinute, thirtiethChunks) / perChunk(firstMinute, firstChunks);
    run.counters["budget_share"] = perChunk(thirtiethMinute, thirtiethChunks) / 480.0; // of the 0.48 s chunk
    run.counters["growth_minute_5_to_60_MiB"] = static_cast<double>(memoryAtSixty - memoryAtFive) / (1024.0 * 1024.0);
}
BENCHMARK(hourOfStreaming)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
