// Re-verifying a complete Kokoro v3 language root (every file read and hashed again, offline so
// nothing is fetched) with 64 and 256 MB of base weights. The time should grow with the bytes
// (the 256 MB run about 4 times the 64 MB one) while anonymous memory stays flat: installed
// files are mapped, not copied, so "anon_peak_bytes" is far below the root's size.
#include "Measurements.hpp"

#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneV3Assets.hpp"
#include "tests/support/FakeHub.hpp"
#include "tests/support/KokoroV3Repository.hpp"
#include "tests/support/TempHome.hpp"

#include <benchmark/benchmark.h>

namespace {

namespace assets = norvox::KokoroAneV3Assets;
constexpr const char* v3Revision = "bench-v3-revision";
constexpr const char* baseRevision = "bench-base-revision";

void reverifyCompleteRoot(benchmark::State& run) {
    const testsupport::TempHome home;
    const testsupport::TempDir v3, base;
    testsupport::kokoro::V3RepositoryOptions options;
    options.baseRevision = baseRevision;
    options.weightBytes = static_cast<std::size_t>(run.range(0)) * 1024 * 1024 / 7; // seven base weights
    const auto written = testsupport::kokoro::writeKokoroV3Repository(v3.path(), base.path(), options);
    testsupport::FakeHub hub;
    hub.addRepository("Norvale/kokoro-82m-coreml", v3.path(), v3Revision);
    hub.addRepository("Norvale/kokoro-82m-coreml", base.path(), baseRevision);
    const norvox::ModelHub online(platform::files::FileSystem::standard(), {.registry = {.baseURL = hub.baseUrl()}});
    const norvox::ModelHub offline(platform::files::FileSystem::standard(),
                                   {.registry = {.baseURL = hub.baseUrl()}, .offline = true});
    const assets::ScopedPinsOverride pins({v3Revision, baseRevision, written.manifestSha256, written.manifestSha256,
                                           written.manifestSha256, written.vocabBytes, written.vocabSha256});
    const auto models = home.path() / "Models";
    assets::ensure(online, norvox::KokoroAneVariant::english, models);

    std::int64_t peak = 0;
    for (auto _ : run) {
        bench::AnonymousMemoryPeak memory;
        benchmark::DoNotOptimize(assets::ensure(offline, norvox::KokoroAneVariant::english, models));
        peak = std::max(peak, memory.finish());
    }
    run.SetBytesProcessed(run.iterations() * run.range(0) * 1024 * 1024);
    run.counters["anon_peak_bytes"] = static_cast<double>(peak);
}
BENCHMARK(reverifyCompleteRoot)->ArgName("MB")->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
