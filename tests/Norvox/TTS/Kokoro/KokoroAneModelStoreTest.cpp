/*
 * Takes a model store through load, use and cleanup, with fake stage bundles on disk and a fake
 * hub serving the repository. serve() must run before store(), online() or writeLocalModels(),
 * because it creates the hubs and the coordinator they dereference. After writeLocalModels() an
 * English load can run from disk alone; without it the store has to download, and scripted faults
 * slow or stall that download. Errors are mostly compared as whole messages, while request counts
 * and log lines show what was fetched, shared or cached.
 */
#include "Norvox/TTS/Kokoro/KokoroAneModelStore.hpp"
#include "Norvox/Hub/RetryPolicy.hpp"
#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "Norvox/TTS/Frontend/Japanese/JapaneseG2P.hpp"
#include "Norvox/TTS/Frontend/Mandarin/MandarinG2P.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneResourceDownloader.hpp"
#include "Norvox/TTS/Kokoro/KokoroAneSynthesizer.hpp"
#include "platform/core/FaultInjectingFileSystem.hpp"
#include "platform/core/OperatingSystemVersion.hpp"
#include "platform/core/PlatformError.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/Norvox/TTS/Kokoro/KokoroRepo.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/KokoroFixtures.hpp"
#include "tests/support/KokoroRepositoryWriter.hpp"
#include "tests/support/KokoroV3Fakes.hpp"

#include <thread>

using kokorotest::kokoroRepo;
using norvox::KokoroAneComputeUnits;
using norvox::KokoroAneError;
using norvox::KokoroAneModelStore;
using norvox::KokoroAneVariant;
using norvox::KokoroAneVersion;
using testsupport::failureOf;
using testsupport::FakeHub;
namespace downloader = norvox::KokoroAneResourceDownloader;
namespace fixtures = testsupport::kokoro;
namespace fs = std::filesystem;

namespace {

// Builds the full message expected for a part that is used before it is loaded, so the tests pass
// in just the part's name.
std::string notLoaded(const std::string& name) {
    return "KokoroAne model '" + name + "' not loaded. Call initialize() first.";
}

// Stores over a temporary models folder; the hub serves the whole Kokoro repository.
class KokoroAneModelStoreTest : public hubtest::HubTest {
protected:
    // Fills the folder to be served but starts no hub, so a test can still remove files before it
    // calls serve(). Changes made after serve() count as well, since the hub answers from this
    // folder at the time of the request.
    void SetUp() override {
        fixtures::writeKokoroRepository(repo.path());
        fixtures::writeKokoroLanguageFolders(repo.path());
        fixtures::writeKokoroSharedAssets(repo.path());
        fixtures::writeStageBundles(repo.path() / "ANE");
    }
    // Every test serves once: the stores fetch through a hub of the test's own that asks the fake hub.
    void serve(FakeHub::Options options = {}) {
        // The order matters: the hub must be running before its base URL can be read, and the
        // coordinator is built from the hubs made out of that URL.
        startOwnHub(std::move(options));
        hub->addRepository(kokoroRepo, repo.path());
        hubs.emplace(hub->baseUrl(), sleeper);
        coordinator.emplace(hubs->online);
    }
    const norvox::ModelHub& online() const { return hubs->online; }
    fs::path models() const { return home.path() / "Models"; }
    // A complete local model folder of the variant: the stage fakes, the vocabulary, the default voice.
    fs::path writeLocalModels(KokoroAneVariant variant) const {
        // The folder comes from the downloader itself, so the files land where a store of this
        // variant looks for them.
        auto folder = downloader::repositoryDirectory(online(), variant, models());
        fixtures::writeStageBundles(folder);
        fixtures::writeVocab(folder / "vocab.json");
        const std::string voice(norvox::defaultVoice(variant));
        // Some variants keep their voices in a subfolder: the English default is af_heart.bin
        // directly in the folder, while a variant with useVoicesSubdir() gets voices/ in front of
        // the name.
        fixtures::writeVoicePack(folder /
                                 (norvox::useVoicesSubdir(variant) ? "voices/" + voice + ".bin" : voice + ".bin"));
        return folder;
    }
    // The defaults give an English legacy store with the standard compute units. Stores made here
    // share the fixture's clock, so advancing it moves time for each of them.
    std::unique_ptr<KokoroAneModelStore> store(KokoroAneVariant variant = KokoroAneVariant::english,
                                               KokoroAneVersion version = KokoroAneVersion::legacy,
                                               KokoroAneComputeUnits units = KokoroAneComputeUnits::defaultValue()) {
        return std::make_unique<KokoroAneModelStore>(KokoroAneModelStore::Options{models(), units, variant, version},
                                                     *coordinator, clock);
    }

    // Members are destroyed in reverse order, so the coordinator goes before the hubs it was built
    // from. Both are optional because they can't be built until serve() knows the hub's URL.
    std::optional<kokorotest::TestHubs> hubs;
    std::optional<norvox::KokoroAneModelCacheMigrationCoordinator> coordinator;
    platform::dispatch::ManualClock clock;
};

// Hands back whatever the call throws, or null if it returns normally. The thread bodies below
// need this, because an exception that leaves a std::thread ends the whole process.
std::exception_ptr failureOfCall(const std::function<void()>& call) {
    try {
        call();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// Rethrows the stored error to reach its text, as an exception_ptr gives no direct access to it.
// Null yields an empty string.
std::string describe(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST_F(KokoroAneModelStoreTest, ALegacyLoadServesModelsVocabularyAndCachedVoices) {
    serve();
    const auto folder = writeLocalModels(KokoroAneVariant::english);
    const auto kokoro = store();
    EXPECT_EQ(failureOf<KokoroAneError>([&] { kokoro->voicePack("af_heart"); }),
              notLoaded("voice pack (repo not initialized)"));
    EXPECT_EQ(failureOf<KokoroAneError>([&] { kokoro->vocabulary(); }), notLoaded("vocab.json"));

    kokoro->loadIfNeeded();
    EXPECT_TRUE(kokoro->isLoaded());
    // The local folder is complete, so the load has no reason to ask the hub for anything.
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_TRUE(log.contains("Loading 7 KokoroAne CoreML models from " + folder.string() + "..."));
    EXPECT_EQ(log.messagesContaining("  loaded Kokoro").size(), 7u);
    EXPECT_TRUE(log.contains("All 7 KokoroAne models loaded in "));
    EXPECT_TRUE(log.contains("Loaded vocab (30 entries)"));
    EXPECT_EQ(kokoro->model(norvox::KokoroAneStage::tail)->configuration().computeUnits(),
              KokoroAneComputeUnits::defaultValue().tail);
    EXPECT_TRUE(kokoro->model(norvox::KokoroAneStage::albert)->configuration().allowLowPrecisionAccumulationOnGPU());

    // The default voice came with the load: it is served without the disk.
    fs::remove(folder / "af_heart.bin");
    // The file is gone by now, so these 510 * 256 = 130560 values can only come from memory.
    EXPECT_EQ(kokoro->voicePack("af_heart")->storage().size(), 510u * 256);

    const auto style = kokoro->voicePack("af_heart")->slice(3);
    const auto ids = kokoro->vocabulary()->encode("abc");
    const auto result = norvox::KokoroAneSynthesizer::synthesize(ids, style.styleS, style.styleTimbre, 1, *kokoro);
    // Compared with the size of ids, so the check doesn't depend on how many ids encode() makes of
    // the three letters.
    EXPECT_EQ(result.encoderTokens, static_cast<int>(ids.size()));
    // The same ids and style that worked above are refused here, because a legacy load sets up
    // nothing for v3.
    EXPECT_EQ(failureOf<KokoroAneError>([&] { kokoro->synthesizeV3(ids, style.styleS, style.styleTimbre, 1); }),
              notLoaded("ANE-v3"));

    // After cleanup nothing is loaded; the next load reads the folder again.
    kokoro->cleanup();
    EXPECT_FALSE(kokoro->isLoaded());
    EXPECT_EQ(failureOf<KokoroAneError>([&] { kokoro->model(norvox::KokoroAneStage::albert); }),
              notLoaded("KokoroAlbert.mlmodelc"));
}

// A store reads and writes through its hub's file system only: a refused vocabulary fails the
// load with the refusal, the voice pack is read there, and a fetched lexicon is put in place there.
TEST_F(KokoroAneModelStoreTest, ItsFilesGoThroughTheFileSystemOfItsHub) {
    using platform::files::FaultInjectingFileSystem;
    using Operation = FaultInjectingFileSystem::Operation;
    serve();
    // Declared before the hub, the coordinator and the stores that use it, so it outlives them.
    // The fixture's own hubs don't go through it, which keeps their file access out of its counts.
    FaultInjectingFileSystem files;
    const norvox::ModelHub hubOverFiles(files, kokorotest::TestHubs::settings(hub->baseUrl(), sleeper));
    const norvox::KokoroAneModelCacheMigrationCoordinator repairs(hubOverFiles);
    const auto local = [&](KokoroAneVariant variant) {
        return std::make_unique<KokoroAneModelStore>(KokoroAneModelStore::Options{models(),
                                                                                  KokoroAneComputeUnits::defaultValue(),
                                                                                  variant, KokoroAneVersion::legacy},
                                                     repairs, clock);
    };
    writeLocalModels(KokoroAneVariant::english);
    const auto english = local(KokoroAneVariant::english);

    // Refuses to open paths ending in vocab.json and leaves the rest of the folder readable, so
    // the load fails at the vocabulary.
    files.inject(
        {.operation = Operation::open, .error = EACCES, .matches = FaultInjectingFileSystem::endingWith("vocab.json")});
    const auto refused = testsupport::thrown<platform::PlatformError>([&] { english->loadIfNeeded(); });
    ASSERT_TRUE(refused);
    // The platform error arrives with its own code and isn't wrapped in a KokoroAneError, so a
    // caller can tell a refused file from a missing download.
    EXPECT_EQ(refused->code(), EACCES);
    EXPECT_FALSE(english->isLoaded());

    // The same store loads once the fault is lifted, so a failed load doesn't bar a later one.
    files.heal();
    english->loadIfNeeded();
    // The count shows that the default voice was read through this file system and not by another
    // route to the disk.
    EXPECT_EQ(files.count(Operation::open, FaultInjectingFileSystem::endingWith("af_heart.bin")), 1u);

    EXPECT_EQ(local(KokoroAneVariant::spanish)->spanishLexicon().lower.size(), 1u);
    EXPECT_EQ(hub->requestsContaining("es_lexicon_cache.json").size(), 1u);
    // The lexicons live in the cache root's shared folder, whatever the store's models folder.
    const auto shared = home.path() / ".cache/norvox/Models/kokoro";
    // A rename below the shared folder shows that the fetched lexicon was put in place under its
    // final name by this file system, outside models().
    EXPECT_EQ(files.count(Operation::rename, FaultInjectingFileSystem::below(shared)), 1u);
}

TEST_F(KokoroAneModelStoreTest, OverlappingLoadsShareOneLoadAndItsError) {
    // With one stage missing from the hub the shared load is bound to fail, which gives both
    // callers an error to compare.
    fs::remove_all(repo.path() / "ANE/KokoroNoise_v2.mlmodelc");
    FakeHub::Fault slow;
    // Sending the voice file slowly keeps the first load busy long enough for the second call to
    // join it.
    slow.drip = std::chrono::milliseconds(2);
    hub.reset();
    serve();
    hub->scriptFile("ANE/af_heart.bin", {slow});
    const auto kokoro = store();
    std::exception_ptr first;
    std::thread starter([&] { first = failureOfCall([&] { kokoro->loadIfNeeded(); }); });
    // Waits until the first load is seen at the hub. Without this the second call could come
    // first, or arrive before there is a load to share.
    while (hub->requestsContaining("af_heart.bin").empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto second = failureOfCall([&] { kokoro->loadIfNeeded(); });
    starter.join();
    // first is written by the other thread, so it may be read only after the join.
    ASSERT_TRUE(first && second);
    EXPECT_EQ(describe(first), describe(second));
    // The texts alone could match after two separate failures; the single download line proves
    // that there was one load.
    EXPECT_EQ(log.messagesContaining("Downloading Kokoro models (english)").size(), 1u);
    EXPECT_FALSE(kokoro->isLoaded());
}

TEST_F(KokoroAneModelStoreTest, AStageThatCannotLoadEndsTheLoadAfterTheStagesBeforeIt) {
    serve();
    const auto folder = writeLocalModels(KokoroAneVariant::english);
    // The bundle exists but its metadata can't be parsed, so the failure comes while the models
    // load and not from a missing file.
    platform::files::writeAtomically(folder / "KokoroNoise_v2.mlmodelc/coremldata.bin", "{broken");
    const auto kokoro = store();
    EXPECT_ANY_THROW(kokoro->loadIfNeeded());
    // Four stages load before this one, making it the fifth in the load order. They don't count as
    // a loaded store: isLoaded() needs the full set.
    EXPECT_EQ(log.messagesContaining("  loaded Kokoro").size(), 4u);
    EXPECT_FALSE(kokoro->isLoaded());
}

TEST_F(KokoroAneModelStoreTest, AFailingDefaultVoiceFailsTheLoadButKeepsTheModels) {
    serve();
    const auto folder = writeLocalModels(KokoroAneVariant::english);
    // 1000 bytes are far short of a voice pack of 510 * 256 values, so the file is found but
    // rejected.
    platform::files::writeAtomically(folder / "af_heart.bin", std::string(1000, 'x'));
    const auto kokoro = store();
    EXPECT_TRUE(testsupport::thrown<KokoroAneError>([&] { kokoro->loadIfNeeded(); }));
    EXPECT_TRUE(kokoro->isLoaded());
    // The voice file is still broken, yet this call succeeds: the models are already loaded, so
    // the default voice isn't tried again.
    EXPECT_NO_THROW(kokoro->loadIfNeeded());
}

TEST_F(KokoroAneModelStoreTest, CleanupDuringAStalledDownloadCancelsTheLoad) {
    serve();
    FakeHub::Fault stall;
    // The response stalls from the start, so the load can't finish by itself and must be ended
    // from outside.
    stall.stallAfter = 0;
    hub->scriptFile("ANE/vocab.json", {stall});
    const auto kokoro = store();
    std::exception_ptr failure;
    std::thread loader([&] { failure = failureOfCall([&] { kokoro->loadIfNeeded(); }); });
    // cleanup() has to meet a load in progress, so it is held back until the request has reached
    // the hub.
    while (hub->requestsContaining("ANE/vocab.json").empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kokoro->cleanup();
    // The join returns only once the load has given up, so it also checks that cleanup() wakes a
    // stalled download. After it, failure can be read without a race.
    loader.join();
    EXPECT_TRUE(norvox::RetryPolicy::isCancellation(failure)) << describe(failure);
    EXPECT_FALSE(kokoro->isLoaded());
}

TEST_F(KokoroAneModelStoreTest, V3LoadsCheckSystemUnitsAndLanguageFirst) {
    serve();
    // The error of a later step: a row that expects it has passed the checks of system version and
    // compute units.
    const std::string pinsMissing = "KokoroAne download failed: Invalid pinned v3 manifest checksum";
    const std::string units = "KokoroAne input processing failed: ANE-v3 uses its validated hybrid ANE/GPU routing; "
                              "use default compute units";
    struct Row {
        int system;
        KokoroAneVariant variant;
        KokoroAneComputeUnits units;
        std::string failure;
    };
    // The accepted units depend on the system. aneTailGpu passes on 26 and 27, while aneTailCpu
    // passes on 27 but is refused on 26, and cpuOnly is refused on 15.
    const std::vector<Row> rows = {
        {14, KokoroAneVariant::english, KokoroAneComputeUnits::defaultValue(),
         "KokoroAne input processing failed: ANE-v3 requires macOS 15 / iOS 18 or newer"},
        {15, KokoroAneVariant::english, KokoroAneComputeUnits::cpuOnly(), units},
        {26, KokoroAneVariant::english, KokoroAneComputeUnits::aneTailGpu(), pinsMissing},
        {27, KokoroAneVariant::english, KokoroAneComputeUnits::aneTailGpu(), pinsMissing},
        {27, KokoroAneVariant::english, KokoroAneComputeUnits::aneTailCpu(), pinsMissing}, // 27's default
        {26, KokoroAneVariant::english, KokoroAneComputeUnits::aneTailCpu(), units},
        {15, KokoroAneVariant::spanish, KokoroAneComputeUnits::defaultValue(),
         "KokoroAne input processing failed: ANE-v3 currently supports English, Japanese and Mandarin"},
    };
    for (const auto& row : rows) {
        // Set before the store is created and held until the end of the row, so both construction
        // and load see the row's system version.
        const platform::OperatingSystemVersion::ScopedOverride system({row.system, 0, 0});
        const auto kokoro = store(row.variant, KokoroAneVersion::v3, row.units);
        EXPECT_EQ(failureOf<KokoroAneError>([&] { kokoro->loadIfNeeded(); }), row.failure) << row.system;
        EXPECT_FALSE(kokoro->isLoaded());
    }
    // Not one of the rows got as far as a download, so a refused v3 load costs no traffic.
    EXPECT_TRUE(hub->requests().empty());

    // Timings named by stage and size are added up per stage: Albert_32 and Albert_64 give 0.1 +
    // 0.2 = 0.3, while Decoder_120 stands alone with 1.5. SourceGenerator ends up in generator,
    // and a stage without an entry, such as tail, stays 0.
    const auto folded = KokoroAneModelStore::foldedTimings(
        {{"Albert_32", 0.1}, {"Albert_64", 0.2}, {"Decoder_120", 1.5}, {"NativeSource", 2}, {"SourceGenerator", 3}});
    // Needs a tolerance, because 0.1 + 0.2 isn't exactly 0.3 in binary floating point.
    EXPECT_NEAR(folded.albert, 0.3, 1e-12);
    EXPECT_EQ(folded.tail, 0);
    EXPECT_EQ(folded.decoder, 1.5);
    EXPECT_EQ(folded.nativeSource, 2);
    EXPECT_EQ(folded.generator, 3);
}

TEST_F(KokoroAneModelStoreTest, FrontEndsBelongToTheirLanguageAndMandarinNeedsALoad) {
    serve();
    const auto mandarin = store(KokoroAneVariant::mandarin);
    // The language is checked before the load state: this store isn't loaded either, yet the
    // message names the wrong language. Its own front end below gets as far as the missing load.
    EXPECT_EQ(failureOf<KokoroAneError>([&] { mandarin->frenchG2PPipeline(); }),
              "KokoroAne input processing failed: French G2P requested on a non-french store");
    EXPECT_EQ(failureOf<KokoroAneError>([&] { mandarin->japaneseG2PPipeline(); }),
              "KokoroAne input processing failed: Japanese G2P requested on a non-japanese store");
    EXPECT_EQ(failureOf<KokoroAneError>([&] { mandarin->mandarinG2PPipeline(); }),
              notLoaded("Mandarin G2P (repo not initialized)"));
    EXPECT_TRUE(hub->requests().empty());

    // Japanese needs no load.
    const auto japanese = store(KokoroAneVariant::japanese);
    const auto g2p = japanese->japaneseG2PPipeline();
    EXPECT_FALSE(g2p->phonemize("今日は天気").empty());
    // The same object comes back, so the front end is built once and then reused.
    EXPECT_EQ(japanese->japaneseG2PPipeline(), g2p);
    EXPECT_TRUE(log.contains("Loaded Japanese G2P (MeCab + Cutlet)"));
}

TEST_F(KokoroAneModelStoreTest, MandarinDegradesWithoutItsOptionalPartsAndTakesNewCustomLexicons) {
    serve();
    writeLocalModels(KokoroAneVariant::mandarin);
    // One missing file is enough to switch off its whole part: without the start table there is no
    // Jieba, and without vocab.txt no g2pW. The phrase and single-character tables still load, so
    // phonemize() keeps working.
    for (const char* file : {"ANE-zh/assets/jieba_hmm_start.bin", "ANE-zh/g2pw/vocab.txt"})
        fs::remove(repo.path() / file);
    const auto kokoro = store(KokoroAneVariant::mandarin);
    kokoro->loadIfNeeded();
    const auto plain = kokoro->mandarinG2PPipeline();
    EXPECT_FALSE(plain->phonemize("你好").empty());
    EXPECT_TRUE(log.contains("Loaded Mandarin G2P (phrases=1, singles=3, jieba=false, g2pw=off)"));

    // A corrupt emission table and a g2pW folder without its bundle degrade with their lines.
    kokoro->cleanup();
    // Restores the two files removed above, so that the damage done next is the only cause of the
    // second degraded front end.
    fixtures::writeKokoroLanguageFolders(repo.path());
    platform::files::writeAtomically(repo.path() / "ANE-zh/assets/jieba_hmm_emit.bin", "broken");
    const auto zh = downloader::repositoryDirectory(online(), KokoroAneVariant::mandarin, models());
    // Drops the local copies, since tables already on disk would be used again and the broken
    // emission table on the hub would go unseen.
    fs::remove_all(zh / "g2p");
    kokoro->loadIfNeeded();
    fs::remove_all(zh / "g2pw/g2pw.mlmodelc"); // the model download brings it back at the next load
    kokoro->mandarinG2PPipeline();
    EXPECT_TRUE(log.contains("Jieba HMM tables failed to parse ("));
    EXPECT_TRUE(log.contains("g2pW CoreML bundle missing at "));
    // One line from the first front end and one from this one: cleanup() dropped the cached one,
    // so it was built anew.
    EXPECT_EQ(log.messagesContaining("jieba=false, g2pw=off)").size(), 2u);

    // Everything present: both parts on. A new custom lexicon reaches the cached front end.
    kokoro->cleanup();
    fixtures::writeKokoroLanguageFolders(repo.path());
    // The broken emission table was downloaded in the previous round, so the local copy has to go
    // before the repaired one can be fetched.
    fs::remove_all(zh / "g2p");
    kokoro->loadIfNeeded();
    kokoro->mandarinG2PPipeline();
    EXPECT_TRUE(log.contains("jieba=true, g2pw=on)"));
    // Taken before the lexicon changes, so the comparison at the end shows that the change caused
    // no download.
    const auto requests = hub->requests().size();
    kokoro->setMandarinCustomLexicon(norvox::MandarinCustomLexicon::fromTokenTexts({{"你好", {"ni3", "hao3"}}}));
    EXPECT_EQ(kokoro->mandarinG2PPipeline()->customLexicon().count(), 1u);
    // Three lines for the three front ends built so far: two degraded and one complete. A fourth
    // would mean that the custom lexicon had forced a rebuild instead of being passed to the
    // existing one.
    EXPECT_EQ(log.messagesContaining("Loaded Mandarin G2P").size(), 3u);
    EXPECT_EQ(hub->requests().size(), requests);
}

TEST_F(KokoroAneModelStoreTest, ACancelledOptionalDownloadThrowsAndCachesNothingDegraded) {
    serve();
    // Cancelled before it is used, so the outcome doesn't depend on timing. The load below runs
    // without it and succeeds.
    platform::CancellationToken cancelled;
    cancelled.cancel();
    writeLocalModels(KokoroAneVariant::mandarin);
    const auto kokoro = store(KokoroAneVariant::mandarin);
    kokoro->loadIfNeeded();
    // The pinyin tables are on disk, Jieba's and g2pW's files are not.
    const auto zh = downloader::repositoryDirectory(online(), KokoroAneVariant::mandarin, models());
    // Fetches the tables first and then removes the optional ones, so the cancelled call gets past
    // the required files and stops at a part whose ordinary failure would merely degrade the front
    // end.
    downloader::ensureMandarinG2P(online(), zh);
    for (const char* file : {"g2p/jieba_hmm_start.bin", "g2p/jieba_hmm_trans.bin", "g2p/jieba_hmm_emit.bin",
                             "g2pw/vocab.txt", "g2pw/POLYPHONIC_CHARS.txt"})
        fs::remove(zh / file);
    const auto mandarin = failureOfCall([&] { kokoro->mandarinG2PPipeline(cancelled); });
    EXPECT_TRUE(norvox::RetryPolicy::isCancellation(mandarin)) << describe(mandarin);
    EXPECT_FALSE(log.contains("Loaded Mandarin G2P"));
    // The same store now builds the complete front end. Had the cancelled attempt been cached as
    // jieba=false, this call would have returned it.
    kokoro->mandarinG2PPipeline();
    EXPECT_TRUE(log.contains("Loaded Mandarin G2P (phrases=1, singles=3, jieba=true, g2pw=on)"));

    // A cancelled Spanish lexicon fetch starts no back-off.
    fs::remove(models() / "kokoro" / "es_lexicon_cache.json");
    const auto spanish = store(KokoroAneVariant::spanish);
    const auto lexicon = failureOfCall([&] { spanish->spanishLexicon(cancelled); });
    EXPECT_TRUE(norvox::RetryPolicy::isCancellation(lexicon)) << describe(lexicon);
    EXPECT_FALSE(log.contains("Spanish lexicon unavailable ("));
    // The clock hasn't moved since the cancelled attempt, so this fetch would be held back if the
    // cancellation had been recorded as a failure.
    EXPECT_EQ(spanish->spanishLexicon().lower.size(), 1u);
}

TEST_F(KokoroAneModelStoreTest, AFailedSpanishLexiconIsNotAskedForAgainFor300Seconds) {
    fs::remove(repo.path() / "es_lexicon_cache.json");
    serve();
    const auto spanish = store(KokoroAneVariant::spanish);
    // A lexicon that can't be fetched gives an empty result and a log line, not an exception, so
    // Spanish goes on without its exceptions.
    EXPECT_TRUE(spanish->spanishLexicon().lower.empty());
    EXPECT_TRUE(log.contains("Spanish lexicon unavailable ("));
    // Still inside the 300 seconds: the answer stays empty and the request count stays at 1.
    clock.advance(299);
    EXPECT_TRUE(spanish->spanishLexicon().lower.empty());
    EXPECT_EQ(hub->requestsContaining("es_lexicon_cache.json").size(), 1u);
    // 299 + 2 = 301 seconds since the failure, just past the limit, so the next call asks the hub
    // again. The clock is moved by hand, so the test doesn't wait.
    clock.advance(2);
    // The file returns to the hub only now, so the second request is the first that can succeed.
    fixtures::writeKokoroSharedAssets(repo.path());
    EXPECT_EQ(spanish->spanishLexicon().lower.size(), 1u);
    EXPECT_EQ(hub->requestsContaining("es_lexicon_cache.json").size(), 2u);
    EXPECT_TRUE(log.contains("Loaded Spanish lexicon (1 exceptions)"));
}
