#include "Norvox/TTS/Kokoro/KokoroAneResourceDownloader.hpp"
#include "Norvox/Hub/DownloadError.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/TTS/Frontend/KokoroAneError.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/KokoroFixtures.hpp"

#include <cstring>

using norvox::KokoroAneError;
using norvox::KokoroAneVariant;
using testsupport::failureOf;
namespace downloader = norvox::KokoroAneResourceDownloader;
namespace fixtures = testsupport::kokoro;
namespace fs = std::filesystem;

namespace {

class KokoroAneResourceDownloaderTest : public hubtest::HubTest {
protected:
    void SetUp() override {
        fixtures::writeKokoroRepository(repo.path());
        fixtures::writeVoicePack(repo.path() / "ANE" / "ef_dora.bin", {.offset = 1});
        fixtures::writeVoicePack(repo.path() / "ANE-zh" / "voices" / "zf_001.bin", {.offset = 2});
        fixtures::writeVoicePackJson(repo.path() / "voices" / "af_bella.json", {.offset = 3});
        platform::files::writeAtomically(repo.path() / "ANE" / "af_bella.bin", std::string(1000, 'x'));
        fs::create_directories(repo.path() / "ANE-ja" / "voices");
        platform::files::writeAtomically(repo.path() / "ANE-ja" / "voices" / "jf_nezumi.bin", std::string(1000, 'x'));
        startHub();
        hub->addRepository("Norvale/kokoro-82m-coreml", repo.path());
    }
    fs::path models() const { return home.path() / "Models"; }
    fs::path voice(std::string_view name, KokoroAneVariant variant) const {
        return downloader::ensureVoicePack(name, downloader::repositoryDirectory(variant, models()), variant);
    }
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
    platform::files::writeAtomically(cached, "tiny");
    const auto before = hub->requests().size();
    EXPECT_EQ(voice("af_heart!", KokoroAneVariant::english), cached);
    EXPECT_EQ(hub->requests().size(), before);
    EXPECT_EQ(failureOf<KokoroAneError>([&] { voice("!!", KokoroAneVariant::english); }),
              "KokoroAne download failed: Invalid voice name: !!");

    // A 200 of the wrong size: English converts the JSON form, Japanese has no voice.
    const auto bella = platform::files::readAll(voice("af_bella", KokoroAneVariant::english));
    const auto expected = fixtures::voicePackRaw({.offset = 3});
    ASSERT_EQ(bella.size(), expected.size());
    EXPECT_EQ(std::memcmp(bella.data(), expected.data(), bella.size()), 0);
    EXPECT_TRUE(log.contains("Converted voice pack 'af_bella' from voices/af_bella.json ("));
    const std::string japaneseMissing = "KokoroAne voice 'jf_nezumi' is not available for the japanese variant. "
                                        "Available: jf_alpha, jf_gongitsune, jf_nezumi, jf_tebukuro, jm_kumo";
    EXPECT_EQ(failureOf<KokoroAneError>([&] { voice("jf_nezumi", KokoroAneVariant::japanese); }), japaneseMissing);
    EXPECT_FALSE(fs::exists(models() / "kokoro-82m-coreml/ANE-ja/voices/jf_nezumi.bin"));

    // Offline, no request goes out: a missing voice is not found.
    norvox::ModelHub::setOfflineMode(true);
    const auto online = hub->requests().size();
    EXPECT_EQ(failureOf<KokoroAneError>([&] { voice("jf_nezumi", KokoroAneVariant::japanese); }), japaneseMissing);
    const auto offlineMissing =
        testsupport::thrown<KokoroAneError>([&] { voice("af_sky", KokoroAneVariant::english); });
    ASSERT_TRUE(offlineMissing);
    EXPECT_EQ(offlineMissing->errorCase(), KokoroAneError::Case::voiceNotFound);
    EXPECT_EQ(voice("zf_001", KokoroAneVariant::mandarin), models() / "kokoro-82m-coreml/ANE-zh/voices/zf_001.bin");
    EXPECT_EQ(hub->requests().size(), online);
    norvox::ModelHub::setOfflineMode(false);

    // An unreachable hub reads as a missing voice.
    hub.reset();
    EXPECT_EQ(failureOf<KokoroAneError>([&] { voice("jf_nezumi", KokoroAneVariant::japanese); }), japaneseMissing);
}

TEST_F(KokoroAneResourceDownloaderTest, ModelsAreFetchedOnlyWhenANameIsMissing) {
    const norvox::KokoroAneModelCacheMigrationCoordinator coordinator;
    // French works in the English folder; a given directory is the models folder itself.
    const auto folder = downloader::ensureModels(KokoroAneVariant::french, models(), coordinator);
    EXPECT_EQ(folder, models() / "kokoro-82m-coreml/ANE");
    EXPECT_TRUE(fs::exists(folder / "KokoroTail_v2.mlmodelc" / "model.mil"));
    EXPECT_TRUE(fs::exists(folder / "af_heart.bin"));
    EXPECT_FALSE(fs::exists(models() / "Models"));

    const auto before = hub->requests().size();
    EXPECT_EQ(downloader::ensureModels(KokoroAneVariant::english, models(), coordinator), folder);
    EXPECT_EQ(hub->requests().size(), before);
    EXPECT_TRUE(log.contains("found in cache at " + folder.string()));
}

TEST_F(KokoroAneResourceDownloaderTest, LexiconCachesAreFetchedOnceAndNeverWhileOffline) {
    platform::files::writeAtomically(repo.path() / "fr_lexicon_cache.json", R"({"lower": {}})");
    const auto french = downloader::ensureLexiconCache("fr_lexicon_cache.json", models());
    EXPECT_EQ(french, models() / "kokoro" / "fr_lexicon_cache.json");
    EXPECT_EQ(platform::files::readText(french), R"({"lower": {}})");
    EXPECT_EQ(downloader::ensureLexiconCache("fr_lexicon_cache.json", models()), french);
    EXPECT_EQ(hub->requestsContaining("fr_lexicon_cache.json").size(), 1u);
    EXPECT_ANY_THROW(downloader::ensureLexiconCache("xx_lexicon_cache.json", models())); // a 404

    // No English lexicon on the hub: the call degrades with a warning.
    EXPECT_EQ(downloader::ensureEnglishLexicon(models()), std::nullopt);
    EXPECT_TRUE(log.contains("English lexicon cache unavailable ("));
    EXPECT_TRUE(log.contains(") — falling back to BART G2P only"));

    norvox::ModelHub::setOfflineMode(true);
    const auto before = hub->requests().size();
    const auto offline = testsupport::thrown<norvox::DownloadError>(
        [&] { downloader::ensureLexiconCache("es_lexicon_cache.json", models()); });
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->errorCase(), norvox::DownloadError::Case::networkDisabled);
    EXPECT_EQ(downloader::ensureEnglishLexicon(models()), std::nullopt);
    EXPECT_EQ(downloader::ensureLexiconCache("fr_lexicon_cache.json", models()), french); // present files still serve
    EXPECT_EQ(hub->requests().size(), before);
    norvox::ModelHub::setOfflineMode(false);

    platform::files::writeAtomically(repo.path() / "us_lexicon_cache.json", R"({"lower": {}, "caseSensitive": {}})");
    EXPECT_EQ(downloader::ensureEnglishLexicon(models()), models() / "kokoro");
    for (const char* name : {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc"})
        fs::create_directories(models() / "kokoro" / name);
    platform::files::writeAtomically(models() / "kokoro" / "g2p_vocab.json", "{}");
    const auto present = hub->requests().size();
    downloader::ensureG2PAssets(models());
    EXPECT_EQ(hub->requests().size(), present);
}
