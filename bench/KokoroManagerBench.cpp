// The Kokoro manager's whole road (English front end with overrides, chunking, the seven-stage
// chain on near-free fake stage models) for texts of 500 and 2,000 phoneme scalars: the longer
// text runs four chunks, so its time should be about 4 times the shorter one's, and resident
// memory after 50 calls should be what it was after 10 ("rss_growth_mb" near 0). Everything is
// installed in a temporary HOME beforehand, so nothing is downloaded.
#include "ResidentMemory.hpp"

#include "Norvox/TTS/Common/TtsCacheDirectory.hpp"
#include "Norvox/TTS/Frontend/Common/G2PModel.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneManager.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneResourceDownloader.hpp"
#include "platform/core/Files.hpp"
#include "tests/support/KokoroFixtures.hpp"
#include "tests/support/KokoroRepositoryWriter.hpp"
#include "tests/support/KokoroV3Fakes.hpp"
#include "tests/support/TempHome.hpp"

#include <benchmark/benchmark.h>

namespace {

void synthesizeText(benchmark::State& run) {
    const testsupport::TempHome home;
    const auto& hub = norvox::ModelHub::standard();
    const auto models = norvox::TtsCacheDirectory::ensure(hub.fileSystem()) / "Models";
    const auto folder =
        norvox::KokoroAneResourceDownloader::repositoryDirectory(hub, norvox::KokoroAneVariant::english, models);
    testsupport::kokoro::writeStageBundles(folder);
    testsupport::kokoro::writeVocab(folder / "vocab.json");
    testsupport::kokoro::writeVoicePack(folder / "af_heart.bin");
    platform::files::createDirectories(models / "kokoro");
    platform::files::writeAtomically(models / "kokoro" / "us_lexicon_cache.json",
                                     testsupport::kokoro::englishLexiconJson());

    const norvox::KokoroAneModelCacheMigrationCoordinator coordinator(hub);
    norvox::G2PModel g2p(hub.fileSystem());
    norvox::KokoroAneManager manager({}, coordinator, g2p);
    // Words of 124 scalars: four with their spaces make one 499-scalar chunk.
    norvox::KokoroAneEnglishPhonemizer::CustomLexicon words;
    std::string text;
    const auto count = run.range(0) / 125;
    for (std::int64_t i = 0; i < count; ++i) {
        const auto word = "w" + std::to_string(i);
        words.emplace(word, std::string(124, static_cast<char>('a' + i % 26)));
        text += (i ? " " : "") + word;
    }
    manager.setEnglishCustomLexicon(words);
    const auto once = [&] { benchmark::DoNotOptimize(manager.synthesizeDetailed(text)); };
    for (int i = 0; i < 10; ++i)
        once();
    const auto afterTen = bench::residentMegabytes();
    for (int i = 0; i < 40; ++i)
        once();
    run.counters["rss_growth_mb"] = bench::residentMegabytes() - afterTen;
    for (auto _ : run)
        once();
    run.SetItemsProcessed(run.iterations() * run.range(0));
}
BENCHMARK(synthesizeText)->ArgName("scalars")->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

} // namespace
