// One PocketTTS frame on near-free fake models: a flow-LM step at cache position 10 and 500
// with 6 and 24 joined layers, then the flow decoder and the Mimi decoder. The fakes hand the
// caches back as views, so a step should cost the same at position 10 and 500 (ratio near 1),
// and with 6 or 24 layers only its per-layer bookkeeping, far below one copy of the cache
// (the peer: cloneCache of the same layers, which copies every 4 MiB layer once).
#include "Norvox/TTS/PocketTTS/PocketTtsSynthesizer.hpp"
#include "platform/core/PosixFileSystem.hpp"
#include "tests/support/PocketTtsFakes.hpp"
#include "tests/support/TempHome.hpp"

#include <benchmark/benchmark.h>

namespace synth = norvox::PocketTtsSynthesizer;
using norvox::PocketTtsLayerKeys;
using platform::coreml::MLModel;

namespace {

void flowLMStep(benchmark::State& run) {
    const testsupport::TempHome home;
    const testsupport::pocket::PocketTtsFakeKinds kinds;
    const int layers = static_cast<int>(run.range(0));
    const auto position = static_cast<double>(run.range(1));
    const auto model = MLModel::load(testsupport::pocket::writeCacheModel(
        home.path(), "flowlm_step", {.label = "flowlm_step", .layers = layers, .step = true}));
    const auto keys = PocketTtsLayerKeys::discover(model->modelDescription(), PocketTtsLayerKeys::ModelKind::flowLM,
                                                   layers, "flowlm_step");
    auto state = synth::emptyKVCacheState(layers, false);
    const auto sequence = synth::createNaNSequence();
    const auto bos = synth::createBosEmbedding(std::vector<float>(32));
    const platform::CancellationToken token;
    for (auto _ : run) {
        for (const auto& counter : state.positions)
            counter->setValue(0, position);
        benchmark::DoNotOptimize(synth::runFlowLMStep(sequence, bos, state, *model, keys, token));
    }
}
BENCHMARK(flowLMStep)->ArgNames({"layers", "position"})->ArgsProduct({{6, 24}, {10, 500}});

void cloneCache(benchmark::State& run) {
    const auto state = synth::emptyKVCacheState(run.range(0), false);
    for (auto _ : run)
        benchmark::DoNotOptimize(synth::cloneKVCacheState(state));
}
BENCHMARK(cloneCache)->ArgName("layers")->Arg(6)->Arg(24)->Unit(benchmark::kMillisecond);

void flowAndMimiDecode(benchmark::State& run) {
    const testsupport::TempHome home;
    const testsupport::pocket::PocketTtsFakeKinds kinds;
    const auto decoder = MLModel::load(testsupport::pocket::writeFlowDecoder(home.path(), "flow"));
    const auto mimi = MLModel::load(
        testsupport::pocket::writeMimiDecoder(home.path(), "mimi", {{"conv0_prev", {1, 8, 6}}, {"attn0_offset", {1}}}));
    const auto keys = norvox::PocketTtsMimiKeys::discover(mimi->modelDescription());
    platform::files::PosixFileSystem files;
    auto state = synth::loadMimiInitialState(files, home.path() / "pack", keys);
    const auto transformer = synth::float32Array({1, 1, 1024}, std::vector<float>(1024, 0.1F));
    norvox::SeededRNG rng(1);
    const platform::CancellationToken token;
    for (auto _ : run) {
        const auto latent = synth::flowDecode(*transformer, 0.7F, *decoder, rng, token);
        benchmark::DoNotOptimize(synth::runMimiDecoder(latent, state, *mimi, keys, token));
    }
}
BENCHMARK(flowAndMimiDecode);

} // namespace
