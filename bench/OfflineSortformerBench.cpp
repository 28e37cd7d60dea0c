// The whole-file Sortformer diarizer costs in proportion to the recording on a near-free model:
// ten minutes (27 windows) take about ten times one minute (3 windows), the mel features, the
// window copies, the stitching and the timeline included. The features of ten minutes (30 MiB
// and their padded samples) are above the allocator's largest mapping threshold, so each run
// would map and fault in fresh pages, which costs more than the work itself on a virtual
// machine; the large buffers are kept on the heap instead, as for one minute.
#include "Norvox/Diarization/OfflineSortformerDiarizer.hpp"
#include "bench/Measurements.hpp"
#include "platform/coreml/MLFunctionKind.hpp"
#include "platform/coreml/MLKernelCall.hpp"
#include "platform/coreml/MLModelKindRegistry.hpp"
#include "tests/support/OfflineSortformerFakes.hpp"
#include "tests/support/SpeakerTones.hpp"
#include "tests/support/TempHome.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>

#include <malloc.h>

namespace {

using platform::coreml::MLMultiArray;

// "speaker_preds" of the declared shape, all zeros.
std::shared_ptr<platform::coreml::MLFunctionKind> zeroPredictions() {
    return platform::coreml::MLFunctionKind::withPredict(
        [](const platform::coreml::MLKernelCall& call) -> platform::coreml::MLKernelOutputs {
            const auto& declared = call.description().outputDescription("speaker_preds")->multiArrayConstraint->shape;
            return {{"speaker_preds", platform::coreml::MLFeatureValue(std::make_shared<MLMultiArray>(
                                          declared, platform::coreml::MLMultiArrayDataType::float32))}};
        });
}

void tenMinutesAgainstOne(benchmark::State& run) {
    // Set before the work starts, while the benchmark runs on one thread.
    mallopt(M_MMAP_THRESHOLD, 512 << 20); // NOLINT(concurrency-mt-unsafe)
    mallopt(M_TRIM_THRESHOLD, 1 << 30);   // NOLINT(concurrency-mt-unsafe)
    const platform::coreml::MLModelKindRegistry::ScopedRegistration kind("bench.sortformer", zeroPredictions());
    testsupport::TempDir folder;
    norvox::OfflineSortformerDiarizer diarizer;
    diarizer.initialize(
        testsupport::diarization::writeOfflineSortformerModel(folder.path(), {.kind = "bench.sortformer"}),
        platform::coreml::MLComputeUnits::cpuOnly);
    const auto oneMinute = testsupport::diarization::speakerTones({{0, 5.0, 50.0}}, 60.0).samples;
    const auto tenMinutes = testsupport::diarization::speakerTones({{1, 5.0, 590.0}}, 600.0).samples;
    // The fastest of the runs of each length, so other work on the machine counts least.
    double one = 1e9, ten = 1e9;
    for (auto _ : run) {
        one = std::min(one, bench::secondsOf([&] { benchmark::DoNotOptimize(diarizer.processComplete(oneMinute)); }));
        ten = std::min(ten, bench::secondsOf([&] { benchmark::DoNotOptimize(diarizer.processComplete(tenMinutes)); }));
    }
    run.counters["one_minute_s"] = one;
    run.counters["ten_minutes_s"] = ten;
    run.counters["ratio"] = ten / one;
}
BENCHMARK(tenMinutesAgainstOne)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
