/*
 * Checks how Kokoro model files, voice packs, lexicons and G2P assets get from a hub into a models
 * folder, with a fake hub serving a repository written to a temporary folder. The fixture writes
 * the repository, starts the hub and then builds an online and an offline client for it. Tests
 * call the downloader and judge it by the returned path, the files on disk, the log and the number
 * of requests. The count matters because a cached file and a fresh download give the same path. A
 * second fixture adds the language folders and shared assets for the later tests.
 */
#include "Norvox/TTS/Kokoro/KokoroAneResourceDownloader.hpp"
#include "Norvox/Foundation/AssetDownloader.hpp"
#include "Norvox/Hub/DownloadError.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/TTS/Frontend/Common/KokoroAneConstants.hpp"
#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/Norvox/TTS/Kokoro/KokoroRepo.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/KokoroFixtures.hpp"
#include "tests/support/KokoroRepositoryWriter.hpp"

#include <cstring>
#include <optional>

using norvox::KokoroAneError;
using norvox::KokoroAneVariant;
using testsupport::failureOf;
namespace downloader = norvox::KokoroAneResourceDownloader;
namespace fixtures = testsupport::kokoro;
namespace fs = std::filesystem;

namespace {

class KokoroAneResourceDownloaderTest : public hubtest::HubTest {
protected:
    // The JSON pack gets an offset of its own, 3, so the test on the converted voice can tell by
    // content that it came from the JSON.
    void SetUp() override {
        fixtures::writeKokoroRepository(repo.path());
        fixtures::writeVoicePack(repo.path() / "ANE" / "ef_dora.bin", {.offset = 1});
        fixtures::writeVoicePack(repo.path() / "ANE-zh" / "voices" / "zf_001.bin", {.offset = 2});
        fixtures::writeVoicePackJson(repo.path() / "voices" / "af_bella.json", {.offset = 3});
        // A full pack has 510 rows of 256 four-byte floats, 510 * 256 * 4 = 522240 bytes. These
        // 1000 bytes arrive with a good status but the wrong size, which sends the downloader to
        // the JSON form of the voice.
        platform::files::writeAtomically(repo.path() / "ANE" / "af_bella.bin", std::string(1000, 'x'));
        fs::create_directories(repo.path() / "ANE-ja" / "voices");
        // The same wrong size in the Japanese folder ends in an error, as no JSON is converted for
        // that variant.
        platform::files::writeAtomically(repo.path() / "ANE-ja" / "voices" / "jf_nezumi.bin", std::string(1000, 'x'));
        startOwnHub();
        hub->addRepository(kokorotest::kokoroRepo, repo.path());
        // Comes after startOwnHub, because the address is taken from the running hub; this is also
        // why the member is optional.
        hubs.emplace(hub->baseUrl(), sleeper);
    }
    // Every call goes through a hub of the test's own, asking the fake hub.
    const norvox::ModelHub& online() const { return hubs->online; }
    const norvox::ModelHub& offline() const { return hubs->offline; }
    fs::path models() const { return home.path() / "Models"; }
    fs::path voice(std::string_view name, KokoroAneVariant variant) const { return voice(name, variant, online()); }
    // Takes the folder from repositoryDirectory, so each voice test also covers the choice of
    // folder: Spanish, for one, lands in the English ANE folder.
    fs::path voice(std::string_view name, KokoroAneVariant variant, const norvox::ModelHub& through) const {
        return downloader::ensureVoicePack(through, name, downloader::repositoryDirectory(through, variant, models()),
                                           variant);
    }

    std::optional<kokorotest::TestHubs> hubs;
};

} // namespace

TEST_F(KokoroAneResourceDownloaderTest, VoicePacksComeFromTheVariantsFolderOrTheConvertedJson) {
    EXPECT_EQ(voice("zf_001", KokoroAneVariant::mandarin), models() / "kokoro-82m-coreml/ANE-zh/voices/zf_001.bin");
    EXPECT_EQ(hub->requestsContaining("/resolve/main/ANE-zh/voices/zf_001.bin").size(), 1u);
    EXPECT_EQ(voice("ef_dora", KokoroAneVariant::spanish), models() / "kokoro-82m-coreml/ANE/ef_dora.bin");
    EXPECT_EQ(platform::files::readAll(models() / "kokoro-82m-coreml/ANE/ef_dora.bin").size(), 522240u);

    // "af_heart!" is "af_heart"; a cached file of any size is used without a request.
    const auto cached = models() / "kokoro-82m-coreml/ANE/af_heart.bin";
    fs::create_directories(cached.parent_path());
    // Four bytes are far from the size of a pack, so a size check on cached files would show up as
    // a request.
    platform::files::writeAtomically(cached, "tiny");
    const auto before = hub->requests().size();
    EXPECT_EQ(voice("af_heart!", KokoroAneVariant::english), cached);
    EXPECT_EQ(hub->requests().size(), before);
    // Nothing is left of this name once the exclamation marks are dropped, and the message quotes
    // it as it was given.
    EXPECT_EQ(failureOf<KokoroAneError>([&] { voice("!!", KokoroAneVariant::english); }),
              "KokoroAne download failed: Invalid voice name: !!");

    // A 200 of the wrong size: English converts the JSON form, Japanese has no voice.
    const auto bella = platform::files::readAll(voice("af_bella", KokoroAneVariant::english));
    const auto expected = fixtures::voicePackRaw({.offset = 3});
    // Stops the test on unequal lengths, since memcmp reads bella.size() bytes from both buffers
    // and would run past a shorter one.
    ASSERT_EQ(bella.size(), expected.size());
    EXPECT_EQ(std::memcmp(bella.data(), expected.data(), bella.size()), 0);
    EXPECT_TRUE(log.contains("Converted voice pack 'af_bella' from voices/af_bella.json ("));
    // The list names jf_nezumi too, so it is not a list of what the hub managed to serve.
    const std::string japaneseMissing = "KokoroAne voice 'jf_nezumi' is not available for the japanese variant. "
                                        "Available: jf_alpha, jf_gongitsune, jf_nezumi, jf_tebukuro, jm_kumo";
    EXPECT_EQ(failureOf<KokoroAneError>([&] { voice("jf_nezumi", KokoroAneVariant::japanese); }), japaneseMissing);
    // A rejected body must not reach the disk: cached files are used whatever their size, so later
    // calls would return these 1000 bytes as a voice.
    EXPECT_FALSE(fs::exists(models() / "kokoro-82m-coreml/ANE-ja/voices/jf_nezumi.bin"));

    // Offline, no request goes out: a missing voice is not found.
    {
        const auto before = hub->requests().size();
        EXPECT_EQ(failureOf<KokoroAneError>([&] { voice("jf_nezumi", KokoroAneVariant::japanese, offline()); }),
                  japaneseMissing);
        const auto offlineMissing =
            testsupport::thrown<KokoroAneError>([&] { voice("af_sky", KokoroAneVariant::english, offline()); });
        ASSERT_TRUE(offlineMissing);
        EXPECT_EQ(offlineMissing->errorCase(), KokoroAneError::Case::voiceNotFound);
        EXPECT_EQ(voice("zf_001", KokoroAneVariant::mandarin, offline()),
                  models() / "kokoro-82m-coreml/ANE-zh/voices/zf_001.bin");
        EXPECT_EQ(hub->requests().size(), before);
    }

    // An unreachable hub reads as a missing voice.
    hub.reset();
    // The fake hub is gone and hub is null from here on, so this check has to stay the last one
    // and can go by the message alone.
    EXPECT_EQ(failureOf<KokoroAneError>([&] { voice("jf_nezumi", KokoroAneVariant::japanese); }), japaneseMissing);
}

// The accented letter is the two bytes C3 A9 in UTF-8, hence %C3%A9 in the request, while the file
// on disk keeps the letter as it is. The pack is added after the hub has started and is served all
// the same.
TEST_F(KokoroAneResourceDownloaderTest, AVoiceNameWithAnyLetterIsAskedForPercentEncoded) {
    fixtures::writeVoicePack(repo.path() / "ANE" / "af_h\u00E9.bin", {.offset = 4});
    EXPECT_EQ(voice("af_h\u00E9", KokoroAneVariant::english), models() / "kokoro-82m-coreml/ANE/af_h\u00E9.bin");
    EXPECT_EQ(hub->requestsContaining("/resolve/main/ANE/af_h%C3%A9.bin").size(), 1u);
    EXPECT_EQ(platform::files::readAll(models() / "kokoro-82m-coreml/ANE/af_h\u00E9.bin"),
              platform::files::readAll(repo.path() / "ANE" / "af_h\u00E9.bin"));
}

TEST_F(KokoroAneResourceDownloaderTest, ModelsAreFetchedOnlyWhenANameIsMissing) {
    // ensureModels gets its hub through this coordinator, so the request counts below depend on it
    // being built on the online one.
    const norvox::KokoroAneModelCacheMigrationCoordinator coordinator(online());
    // French works in the English folder; a given directory is the models folder itself.
    const auto folder = downloader::ensureModels(KokoroAneVariant::french, models(), coordinator);
    EXPECT_EQ(folder, models() / "kokoro-82m-coreml/ANE");
    EXPECT_TRUE(fs::exists(folder / "KokoroTail_v2.mlmodelc" / "model.mil"));
    EXPECT_TRUE(fs::exists(folder / "af_heart.bin"));
    // Would exist if the given directory were taken for a parent folder and Models were appended
    // to it once more.
    EXPECT_FALSE(fs::exists(models() / "Models"));

    const auto before = hub->requests().size();
    EXPECT_EQ(downloader::ensureModels(KokoroAneVariant::english, models(), coordinator), folder);
    EXPECT_EQ(hub->requests().size(), before);
    EXPECT_TRUE(log.contains("found in cache at " + folder.string()));
}

TEST_F(KokoroAneResourceDownloaderTest, LexiconCachesAreFetchedOnceAndNeverWhileOffline) {
    platform::files::writeAtomically(repo.path() / "fr_lexicon_cache.json", R"({"lower": {}})");
    const auto french = downloader::ensureLexiconCache(online(), "fr_lexicon_cache.json", models());
    EXPECT_EQ(french, models() / "kokoro" / "fr_lexicon_cache.json");
    EXPECT_EQ(platform::files::readText(french), R"({"lower": {}})");
    EXPECT_EQ(downloader::ensureLexiconCache(online(), "fr_lexicon_cache.json", models()), french);
    EXPECT_EQ(hub->requestsContaining("fr_lexicon_cache.json").size(), 1u);
    EXPECT_ANY_THROW(downloader::ensureLexiconCache(online(), "xx_lexicon_cache.json", models())); // a 404

    // No English lexicon on the hub: the call degrades with a warning.
    EXPECT_EQ(downloader::ensureEnglishLexicon(online(), models()), std::nullopt);
    // The reason stands between these two pieces and depends on the failure, so the text is
    // matched around it.
    EXPECT_TRUE(log.contains("English lexicon cache unavailable ("));
    EXPECT_TRUE(log.contains(") — falling back to BART G2P only"));

    {
        const auto before = hub->requests().size();
        // The Spanish lexicon is not on disk, so the call needs the network and gets the offline
        // error. A lexicon asked for by name throws, where the English call below answers nullopt.
        const auto disabled = testsupport::thrown<norvox::DownloadError>(
            [&] { downloader::ensureLexiconCache(offline(), "es_lexicon_cache.json", models()); });
        ASSERT_TRUE(disabled);
        EXPECT_EQ(disabled->errorCase(), norvox::DownloadError::Case::networkDisabled);
        EXPECT_EQ(downloader::ensureEnglishLexicon(offline(), models()), std::nullopt);
        EXPECT_EQ(downloader::ensureLexiconCache(offline(), "fr_lexicon_cache.json", models()),
                  french); // present files still serve
        EXPECT_EQ(hub->requests().size(), before);
    }

    // The earlier failure is not remembered: once the hub has the lexicon, the next call fetches
    // it.
    platform::files::writeAtomically(repo.path() / "us_lexicon_cache.json", R"({"lower": {}, "caseSensitive": {}})");
    EXPECT_EQ(downloader::ensureEnglishLexicon(online(), models()), models() / "kokoro");
    // Empty folders are enough here, because this check goes by names and does not look inside the
    // bundles.
    for (const char* name : {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc"})
        fs::create_directories(models() / "kokoro" / name);
    platform::files::writeAtomically(models() / "kokoro" / "g2p_vocab.json", "{}");
    const auto present = hub->requests().size();
    downloader::ensureG2PAssets(online(), models());
    EXPECT_EQ(hub->requests().size(), present);
}

namespace {

using norvox::AssetDownloader;
using norvox::DownloadError;
using testsupport::FakeHub;

// The whole repository on the hub; the tests work in the Mandarin and Japanese model folders
// and the shared G2P folder.
class KokoroAneAssetDownloadTest : public KokoroAneResourceDownloaderTest {
protected:
    void SetUp() override {
        KokoroAneResourceDownloaderTest::SetUp();
        fixtures::writeKokoroLanguageFolders(repo.path());
        fixtures::writeKokoroSharedAssets(repo.path());
    }
    fs::path zh() const { return downloader::repositoryDirectory(online(), KokoroAneVariant::mandarin, models()); }
    fs::path ja() const { return downloader::repositoryDirectory(online(), KokoroAneVariant::japanese, models()); }
    fs::path shared() const { return models() / "kokoro"; }
    // Counts by substring and includes failed answers, so a file that first got a 500 and then
    // arrived counts as 2. A short name may match several addresses; the longer /resolve/main/
    // form counts downloads of one file.
    std::size_t fetches(std::string_view name) const { return hub->requestsContaining(name).size(); }
};

} // namespace

TEST_F(KokoroAneAssetDownloadTest, MandarinFilesAreFetchedOnceAndOptionalOnesDegrade) {
    EXPECT_EQ(downloader::ensureMandarinG2P(online(), zh()), zh() / "g2p");
    EXPECT_EQ(platform::files::readAll(zh() / "g2p" / "pinyin_single.bin"),
              platform::files::readAll(repo.path() / "ANE-zh/assets/pinyin_single.bin"));
    EXPECT_TRUE(log.contains("Downloading Mandarin G2P asset 'pinyin_phrases.bin' from "
                             "Norvale/kokoro-82m-coreml/ANE-zh/assets/..."));
    EXPECT_EQ(downloader::ensureMandarinG2P(online(), zh()), zh() / "g2p");
    EXPECT_EQ(fetches("/resolve/main/ANE-zh/assets/pinyin_phrases.bin"), 1u);

    // A Jieba run failing on the second table keeps the first; the next call fetches the other two.
    hub->scriptFile("ANE-zh/assets/jieba_hmm_trans.bin", {FakeHub::Fault::withStatus(500)});
    // The tables are fetched in the order start, trans, emit, and the first failure ends the run.
    // A nullopt instead of an exception lets the caller go on without HMM segmentation.
    EXPECT_EQ(downloader::ensureMandarinJiebaHmm(online(), zh()), std::nullopt);
    EXPECT_TRUE(log.contains("Jieba HMM asset 'jieba_hmm_trans.bin' unavailable (Unexpected response (status 500)"));
    EXPECT_TRUE(log.contains("); HMM segmentation disabled."));
    EXPECT_TRUE(fs::exists(zh() / "g2p" / "jieba_hmm_start.bin"));
    EXPECT_FALSE(fs::exists(zh() / "g2p" / "jieba_hmm_emit.bin"));
    EXPECT_EQ(downloader::ensureMandarinJiebaHmm(online(), zh()), zh() / "g2p");
    EXPECT_EQ(fetches("jieba_hmm_start.bin"), 1u);
    // Two requests, the 500 and the repeat; the emit table has one, as the failed run did not get
    // to it.
    EXPECT_EQ(fetches("jieba_hmm_trans.bin"), 2u);
    EXPECT_EQ(fetches("jieba_hmm_emit.bin"), 1u);

    // g2pW: the text files arrive, but without the bundle (a model download brings it) nothing is
    // answered and the bundle is not asked for.
    EXPECT_EQ(downloader::ensureMandarinG2pw(online(), zh()), std::nullopt);
    EXPECT_TRUE(fs::exists(zh() / "g2pw" / "POLYPHONIC_CHARS.txt"));
    EXPECT_TRUE(log.contains("g2pW CoreML bundle missing at " + (zh() / "g2pw" / "g2pw.mlmodelc").string() +
                             " — Mandarin G2P will run dict-only"));
    EXPECT_EQ(fetches("g2pw.mlmodelc"), 0u);
    // With vocab.txt gone the next call has to ask for it again and meets the scripted 404, which
    // is spent after that one answer.
    fs::remove(zh() / "g2pw" / "vocab.txt");
    hub->scriptFile("ANE-zh/g2pw/vocab.txt", {FakeHub::Fault::withStatus(404)});
    EXPECT_EQ(downloader::ensureMandarinG2pw(online(), zh()), std::nullopt);
    EXPECT_TRUE(log.contains("g2pW asset 'vocab.txt' unavailable (Unexpected response (status 404)"));
    // Puts the bundle in place by hand, after which the call can fetch vocab.txt and answer with
    // the folder.
    fixtures::writeStageBundle(zh() / "g2pw", "g2pw.mlmodelc", true);
    EXPECT_EQ(downloader::ensureMandarinG2pw(online(), zh()), zh() / "g2pw");
}

TEST_F(KokoroAneAssetDownloadTest, JapaneseFilesAreCheckedAndARejectedOneIsReplaced) {
    EXPECT_EQ(downloader::ensureJapaneseG2P(online(), ja()), ja() / "g2p");
    for (const auto name : norvox::KokoroAneConstants::japaneseG2PFiles())
        EXPECT_EQ(platform::files::readAll(ja() / "g2p" / name),
                  platform::files::readAll(repo.path() / "ANE-ja/assets" / name));
    const auto fetched = hub->requests().size();
    EXPECT_EQ(downloader::ensureJapaneseG2P(online(), ja()), ja() / "g2p"); // every file passes its check
    EXPECT_EQ(hub->requests().size(), fetched);

    // A broken "sys.dic" is replaced; the hub's answer is not checked again in the same call.
    platform::files::writeAtomically(ja() / "g2p" / "sys.dic", "broken");
    // Replaces the body of one answer, so the download itself succeeds with wrong content.
    FakeHub::Fault stillBroken;
    stillBroken.content = "still broken";
    hub->scriptFile("ANE-ja/assets/sys.dic", {stillBroken});
    EXPECT_EQ(downloader::ensureJapaneseG2P(online(), ja()), ja() / "g2p");
    // Kept for now: the check runs on files found in the cache, not on what was just fetched.
    EXPECT_EQ(platform::files::readText(ja() / "g2p" / "sys.dic"), "still broken");
    EXPECT_EQ(log.messagesContaining("Cached Japanese G2P asset 'sys.dic' rejected (").size(), 1u);
    EXPECT_EQ(downloader::ensureJapaneseG2P(online(), ja()), ja() / "g2p"); // the next call does check it
    EXPECT_EQ(platform::files::readAll(ja() / "g2p" / "sys.dic"),
              platform::files::readAll(repo.path() / "ANE-ja/assets/sys.dic"));
    // Three requests: the first download, the broken answer and the good one.
    EXPECT_EQ(fetches("/ANE-ja/assets/sys.dic"), 3u);

    // A rejected item that cannot be deleted is never kept by a call that succeeds.
    fs::remove(ja() / "g2p" / "unk.dic");
    // A folder that is not empty stands where the file belongs, and a plain remove fails on such a
    // folder.
    fs::create_directories(ja() / "g2p" / "unk.dic" / "inside");
    EXPECT_EQ(downloader::ensureJapaneseG2P(online(), ja()), ja() / "g2p");
    EXPECT_EQ(platform::files::readAll(ja() / "g2p" / "unk.dic"),
              platform::files::readAll(repo.path() / "ANE-ja/assets/unk.dic"));
    EXPECT_EQ(fetches("/ANE-ja/assets/unk.dic"), 2u);
}

TEST_F(KokoroAneAssetDownloadTest, SharedG2PBundlesAreFetchedWhenIncomplete) {
    // One missing English G2P name sends the whole set to the hub download.
    downloader::ensureG2PAssets(online(), models());
    for (const char* name :
         {"G2PEncoder.mlmodelc/coremldata.bin", "G2PDecoder.mlmodelc/coremldata.bin", "g2p_vocab.json"})
        EXPECT_TRUE(fs::exists(shared() / name)) << name;
    fs::remove(shared() / "g2p_vocab.json");
    downloader::ensureG2PAssets(online(), models());
    EXPECT_TRUE(fs::exists(shared() / "g2p_vocab.json"));
    EXPECT_EQ(fetches("/resolve/main/g2p_vocab.json"), 2u);

    // A multilingual bundle lacking one compiled file is fetched as a whole, the decoder first.
    downloader::ensureMultilingualG2PAssets(online(), models());
    for (const auto file : downloader::compiledBundleFiles)
        EXPECT_TRUE(fs::exists(shared() / "MultilingualG2PEncoder.mlmodelc" / file)) << file;
    // One file is taken from each bundle so that both are due again and their order can be seen.
    fs::remove(shared() / "MultilingualG2PDecoder.mlmodelc/analytics/coremldata.bin");
    fs::remove(shared() / "MultilingualG2PEncoder.mlmodelc/analytics/coremldata.bin");
    const auto before = hub->requests().size();
    downloader::ensureMultilingualG2PAssets(online(), models());
    const auto requests = hub->requests();
    std::vector<std::string> bundles;
    // Walks the requests made since before and notes a bundle name when it differs from the last
    // one noted. Ten decoder requests followed by ten encoder requests give two entries, while
    // mixed requests would give more.
    for (auto it = requests.begin() + static_cast<std::ptrdiff_t>(before); it != requests.end(); ++it)
        for (const char* name : {"MultilingualG2PDecoder", "MultilingualG2PEncoder"})
            if (it->target.find(name) != std::string::npos && (bundles.empty() || bundles.back() != name))
                bundles.emplace_back(name);
    EXPECT_EQ(bundles, (std::vector<std::string>{"MultilingualG2PDecoder", "MultilingualG2PEncoder"}));
    EXPECT_TRUE(fs::exists(shared() / "MultilingualG2PDecoder.mlmodelc/analytics/coremldata.bin"));

    const auto present = hub->requests().size();
    downloader::ensureMultilingualG2PAssets(online(), models());
    EXPECT_EQ(downloader::ensureEnglishLexicon(online(), models()), shared()); // the folder, not the file
    EXPECT_EQ(hub->requests().size(), present);
    fs::remove(shared() / "us_lexicon_cache.json");
    EXPECT_EQ(downloader::ensureEnglishLexicon(online(), models()), shared());
    EXPECT_EQ(platform::files::readText(shared() / "us_lexicon_cache.json"), fixtures::englishLexiconJson());
    EXPECT_EQ(hub->requests().size(), present + 1);

    const auto unknown = testsupport::thrown<AssetDownloader::Error>(
        [&] { downloader::ensureLexiconCache(online(), "xx_lexicon_cache.json", models()); });
    ASSERT_TRUE(unknown);
    // The status is kept in the error, so a name unknown to the hub can be told from being
    // offline, which throws a DownloadError.
    EXPECT_EQ(unknown->statusCode(), 404);
}

TEST_F(KokoroAneAssetDownloadTest, OfflineNoOperationSendsARequest) {
    // Is false both when nothing is thrown and when a DownloadError has another case, so each line
    // below demands this one refusal.
    const auto networkDisabled = [](auto call) {
        const auto error = testsupport::thrown<DownloadError>(call);
        return error && error->errorCase() == DownloadError::Case::networkDisabled;
    };
    const norvox::KokoroAneModelCacheMigrationCoordinator coordinator(offline());
    EXPECT_TRUE(networkDisabled([&] { downloader::ensureModels(KokoroAneVariant::mandarin, models(), coordinator); }));
    EXPECT_TRUE(networkDisabled([&] { downloader::ensureLexiconCache(offline(), "fr_lexicon_cache.json", models()); }));
    EXPECT_TRUE(networkDisabled([&] { downloader::ensureG2PAssets(offline(), models()); }));
    EXPECT_TRUE(networkDisabled([&] { downloader::ensureMultilingualG2PAssets(offline(), models()); }));
    EXPECT_TRUE(networkDisabled([&] { downloader::ensureMandarinG2P(offline(), zh()); }));
    EXPECT_TRUE(networkDisabled([&] { downloader::ensureJapaneseG2P(offline(), ja()); }));
    // The optional assets answer nullopt offline as they do for a failed download, and the log
    // names the first file that could not be had.
    EXPECT_EQ(downloader::ensureEnglishLexicon(offline(), models()), std::nullopt);
    EXPECT_EQ(downloader::ensureMandarinJiebaHmm(offline(), zh()), std::nullopt);
    EXPECT_TRUE(log.contains("Jieba HMM asset 'jieba_hmm_start.bin' unavailable (Norvox offline mode: "));
    EXPECT_EQ(downloader::ensureMandarinG2pw(offline(), zh()), std::nullopt);
    EXPECT_TRUE(log.contains("g2pW asset 'vocab.txt' unavailable (Norvox offline mode: "));
    EXPECT_EQ(testsupport::thrown<KokoroAneError>([&] {
                  voice("zf_002", KokoroAneVariant::mandarin, offline());
              })->errorCase(),
              KokoroAneError::Case::voiceNotFound);
    // Compared with zero and not with an earlier count, as the setup sends no requests either.
    EXPECT_TRUE(hub->requests().empty());
}
