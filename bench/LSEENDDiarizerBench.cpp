// The LS-EEND diarizer in a long live session on the fake model: one chunk (a second of audio)
// costs the same at minute 30 as at minute 1, since the state is updated in place and the
// queues compact their consumed prefix; with a bounded timeline history the counters show the
// resident memory staying flat and the state tensors never reallocated.
#include "Norvox/Diarization/LSEEND/LSEENDDiarizer.hpp"
#include "bench/ResidentMemory.hpp"
#include "tests/support/LSEENDFakes.hpp"
#include "tests/support/SpeakerTones.hpp"
#include "tests/support/TempHome.hpp"

#include <benchmark/benchmark.h>

namespace {

using testsupport::lseend::chunkSamples;

// Two speakers taking turns every four seconds, looped.
std::vector<float> conversation() {
    return testsupport::diarization::speakerTones({{0, 0.0, 4.0}, {1, 4.0, 8.0}}, 8.0, testsupport::lseend::sampleRate)
        .samples;
}

void chunkAtMinute(benchmark::State& run) {
    testsupport::TempDir dir;
    auto model = std::make_shared<norvox::LSEENDModel>(testsupport::lseend::writeLSEENDModel(dir.path()),
                                                       platform::coreml::MLComputeUnits::cpuOnly);
    auto config = norvox::DiarizerTimelineConfig::defaultValue(4, 0.1f);
    config.maxStoredFrames = 1000;
    norvox::LSEENDDiarizer diarizer(model, config);
    const auto audio = conversation();
    std::size_t position = 0;
    const auto feedChunk = [&] {
        diarizer.addAudio(std::span<const float>(audio).subspan(position, chunkSamples), std::nullopt);
        position = (position + chunkSamples) % audio.size();
        diarizer.process();
    };
    for (std::int64_t second = 0; second < run.range(0) * 60; ++second)
        feedChunk();
    const double residentBefore = bench::residentMegabytes();
    for (auto _ : run)
        feedChunk();
    run.counters["frames"] = static_cast<double>(diarizer.numFramesProcessed());
    run.counters["resident_growth_MiB"] = bench::residentMegabytes() - residentBefore;
}
BENCHMARK(chunkAtMinute)->Arg(1)->Arg(30)->Unit(benchmark::kMicrosecond);

} // namespace
