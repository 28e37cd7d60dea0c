// Costs on the translation road that do not depend on the model: checking a kit file against
// its manifest entry (done for every file at each download start), and the bridge's own work
// around the engine (segmenting, tokenizing, filtering, joining) with an engine that answers
// at once.
#include "ParlixShell/Translation/DownloadModel.hpp"
#include "ct2shim/ct2shim.h"
#include "platform/core/Files.hpp"
#include "platform/crypto/Bytes.hpp"
#include "platform/crypto/Sha256.hpp"
#include "platform/ctranslate2/FakeTranslatorEngine.hpp"
#include "tests/support/TempHome.hpp"
#include "tests/support/TranslationKit.hpp"

#include <benchmark/benchmark.h>

namespace {

void verifyKitFile(benchmark::State& state) {
    testsupport::TempDir dir;
    const std::string bytes(static_cast<std::size_t>(state.range(0)) << 20, 'm');
    platform::files::writeAtomically(dir / "model.bin", bytes);
    const parlix::DownloadModel::File entry{"model.bin", static_cast<std::int64_t>(bytes.size()),
                                            platform::crypto::hexString(platform::crypto::Sha256::hash(bytes))};
    for (auto _ : state)
        benchmark::DoNotOptimize(parlix::DownloadModel::verify(dir / "model.bin", entry));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(verifyKitFile)->Arg(64)->Unit(benchmark::kMillisecond);

void bridgeAroundTheEngine(benchmark::State& state) {
    testsupport::TempDir dir;
    testsupport::writeTranslationKit(dir / "kit");
    platform::ctranslate2::FakeTranslatorEngine engine;
    char error[512] = {};
    auto* ctx =
        ct2shim_open((dir / "kit").c_str(), (dir / "kit/sentencepiece.bpe.model").c_str(), 4, error, sizeof error);
    if (!ctx) {
        state.SkipWithError(error);
        return;
    }
    std::string text;
    for (int i = 0; i < 20; ++i)
        text += "Hello world, how are you today? That is a lot of text. ";
    for (auto _ : state) {
        char* out = ct2shim_translate(ctx, text.c_str(), "en", "he", error, sizeof error);
        benchmark::DoNotOptimize(out);
        ct2shim_free_text(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
    ct2shim_close(ctx);
}
BENCHMARK(bridgeAroundTheEngine)->Unit(benchmark::kMicrosecond);

} // namespace
