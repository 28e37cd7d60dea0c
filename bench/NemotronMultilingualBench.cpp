// The multilingual streaming Nemotron engine on fake models whose every run takes the same
// fixed time, so that the ratios below show what the engine's own choices save:
//   "buffer ratio"     time per decode step with the reusable token buffers over the time with
//                      NORVOX_DISABLE_TOKEN_PREALLOC (at most 1);
//   "speculative ratio" an all-blank chunk's decode, speculative over per-frame (near 2 / K);
//   "prefetch ratio"   time per chunk with the next chunk's encoder run prepared on a worker
//                      thread over the time without (near 0.5 with encoder and decoder of equal cost);
//   "MiB growth"       resident memory after 30 minutes of audio less that after one minute.
#include "Norvox/Streaming/StreamingNemotronMultilingualAsrManager.hpp"
#include "bench/ResidentMemory.hpp"
#include "platform/core/Environment.hpp"
#include "tests/support/NemotronMultilingualFakes.hpp"
#include "tests/support/TempHome.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>

namespace {

using norvox::StreamingNemotronMultilingualAsrManager;
using Manager = StreamingNemotronMultilingualAsrManager;
namespace nemoml = testsupport::nemoml;

double secondsOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A variant folder with the encoder and the given decoder assets, every run `delayMicros` long.
std::unique_ptr<Manager> loaded(const testsupport::TempDir& dir, const std::string& name,
                                const nemoml::VariantSpec& spec, const std::set<std::string>& assets,
                                std::int64_t delayMicros, std::int64_t k = 8) {
    const auto folder = dir.path() / name;
    nemoml::writeVariantFiles(folder, spec);
    nemoml::encoderModel(spec, {.token = 5, .projection = true, .delayMicros = delayMicros})
        .writeCompiled(folder, "encoder");
    nemoml::decoderModel(spec).writeCompiled(folder, "decoder");
    for (const auto& asset : assets)
        nemoml::assetModel(asset, spec, {.batchedK = k, .delayMicros = delayMicros}).writeCompiled(folder, asset);
    auto manager = std::make_unique<Manager>();
    manager->loadModels(folder);
    return manager;
}

// "encoded" frames of a script: frame f holds (first token, count).
std::shared_ptr<platform::coreml::MLMultiArray> frames(std::int64_t count, std::int64_t width, bool frameMajor,
                                                       std::int64_t first, std::int64_t tokens) {
    const platform::coreml::MLMultiArray::Shape shape = frameMajor
                                                            ? platform::coreml::MLMultiArray::Shape{1, count, width}
                                                            : platform::coreml::MLMultiArray::Shape{1, width, count};
    auto array =
        std::make_shared<platform::coreml::MLMultiArray>(shape, platform::coreml::MLMultiArrayDataType::float32);
    for (std::int64_t f = 0; f < count; ++f) {
        array->setValue(frameMajor ? std::vector<std::int64_t>{0, f, 0} : std::vector<std::int64_t>{0, 0, f},
                        static_cast<double>(first));
        array->setValue(frameMajor ? std::vector<std::int64_t>{0, f, 1} : std::vector<std::int64_t>{0, 1, f},
                        static_cast<double>(tokens));
    }
    return array;
}

void BM_TokenBuffers(benchmark::State& state) {
    testsupport::TempHome home;
    testsupport::TempDir dir;
    const nemoml::VariantSpec spec;
    auto manager = loaded(dir, "b1", spec, {"decoder_joint"}, 0);
    const auto encoded = frames(64, spec.encoderDim, false, 1, 9); // nine tokens and a blank per frame
    const auto decode = [&] {
        const auto s = manager->streamState();
        Manager::Hypothesis hypothesis{s.hState, s.cState, s.lastToken};
        std::vector<std::int64_t> tokens;
        manager->decodeFrames(encoded, nullptr, 64, hypothesis, tokens);
    };
    for (auto _ : state) {
        double reused = 0;
        double fresh = 0;
        for (int round = 0; round < 20; ++round) {
            reused += secondsOf(decode);
            const platform::Environment::ScopedOverride disabled("NORVOX_DISABLE_TOKEN_PREALLOC", "1");
            fresh += secondsOf(decode);
        }
        state.counters["us/step reused"] = reused / (20.0 * 640) * 1e6;
        state.counters["us/step fresh"] = fresh / (20.0 * 640) * 1e6;
        state.counters["buffer ratio"] = reused / fresh;
    }
}
BENCHMARK(BM_TokenBuffers)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SpeculativeAllBlank(benchmark::State& state) {
    testsupport::TempHome home;
    testsupport::TempDir dir;
    const nemoml::VariantSpec spec;
    constexpr std::int64_t k = 8;
    constexpr std::int64_t t = 64;
    auto manager = loaded(dir, "spec", spec, {"joint", "joint_noencproj_batched"}, 200, k);
    const auto encoded = frames(t, spec.encoderDim, false, -1, 0);
    const auto projected = frames(t, 640, true, -1, 0);
    const auto models = manager->models();
    for (auto _ : state) {
        const auto s = manager->streamState();
        Manager::Hypothesis hypothesis{s.hState, s.cState, s.lastToken};
        std::vector<std::int64_t> tokens;
        const auto speculative = secondsOf([&] {
            manager->runSpeculativeBlankDecodeV2(encoded, projected, t, models.decoder, models.jointNoEncProjBatched,
                                                 hypothesis, tokens);
        });
        const auto perFrame = secondsOf([&] { manager->decodeFrames(encoded, nullptr, t, hypothesis, tokens); });
        state.counters["speculative ratio"] = speculative / perFrame;
        state.counters["2/K"] = 2.0 / k;
    }
}
BENCHMARK(BM_SpeculativeAllBlank)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Prefetch(benchmark::State& state) {
    testsupport::TempHome home;
    testsupport::TempDir dir;
    nemoml::VariantSpec spec;
    spec.encoderFrames = 1; // one decoder run (a blank) per chunk: as long as the encoder run
    const std::vector<float> audio(static_cast<std::size_t>(spec.chunkMelFrames * 160 * 40), 0.0f);
    const auto perChunk = [&](bool prefetch) {
        const platform::Environment::ScopedOverride triple("NORVOX_DISABLE_TRIPLE_STAGE",
                                                           prefetch ? std::nullopt : std::optional<std::string>("1"));
        auto manager = loaded(dir, prefetch ? "with" : "without", spec, {"decoder_joint"}, 2000);
        return secondsOf([&] { manager->process(audio); }) / 40.0;
    };
    for (auto _ : state) {
        const auto with = perChunk(true);
        const auto without = perChunk(false);
        state.counters["ms/chunk prefetch"] = with * 1e3;
        state.counters["ms/chunk plain"] = without * 1e3;
        state.counters["prefetch ratio"] = with / without;
    }
}
BENCHMARK(BM_Prefetch)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ThirtyMinuteStream(benchmark::State& state) {
    testsupport::TempHome home;
    testsupport::TempDir dir;
    const nemoml::VariantSpec spec;
    auto manager = loaded(dir, "long", spec, {"decoder_joint"}, 0);
    std::vector<float> minute(std::size_t{60} * 16000);
    for (std::size_t i = 0; i < minute.size(); ++i)
        minute[i] = (i / 16000) % 2 == 0 ? 0.3f * static_cast<float>((i * 2654435761u) % 1000) / 1000.0f : 0.0f;
    for (auto _ : state) {
        double first = 0;
        double last = 0;
        for (int m = 1; m <= 30; ++m) {
            for (std::size_t second = 0; second < minute.size(); second += 16000)
                manager->process(std::span<const float>(minute).subspan(second, 16000));
            manager->finish(); // one utterance a minute
            if (m == 1) first = bench::residentMegabytes();
            if (m == 30) last = bench::residentMegabytes();
        }
        state.counters["MiB growth"] = last - first;
    }
}
BENCHMARK(BM_ThirtyMinuteStream)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
