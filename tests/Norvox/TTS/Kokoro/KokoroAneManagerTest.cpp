/*
 * Drives the Kokoro manager from text to audio samples with fake stage models and downloads served
 * by a fake hub. Each test builds a manager for one language variant, resolves text into phonemes
 * and, where audio matters, synthesizes from them. Results are judged by three records: the hub's
 * requests, the captured log and the list of model calls. Together they show what was downloaded,
 * loaded or run, and how often.
 */
#include "Norvox/TTS/Kokoro/KokoroAneManager.hpp"
#include "Norvox/TTS/Frontend/Common/G2PModel.hpp"
#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "platform/core/CancellationError.hpp"
#include "platform/core/OperatingSystemVersion.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/KokoroFixtures.hpp"
#include "tests/support/KokoroRepositoryWriter.hpp"
#include "tests/support/KokoroV3Fakes.hpp"

#include <algorithm>
#include <cstring>

using norvox::KokoroAneError;
using norvox::KokoroAneManager;
using norvox::KokoroAneVariant;
using testsupport::failureOf;
namespace fixtures = testsupport::kokoro;
namespace fs = std::filesystem;

namespace {

// Managers whose every download comes from the fake hub serving the whole Kokoro repository
// with fake stage models, the tiny English lexicon and the neural G2P fakes.
class KokoroAneManagerTest : public hubtest::HubTest {
protected:
    // The repository is written to disk before the hub offers it. Tests still add or remove files
    // after this, so they must do so before the manager first asks for them.
    void SetUp() override {
        fixtures::writeKokoroRepository(repo.path());
        fixtures::writeKokoroLanguageFolders(repo.path());
        fixtures::writeKokoroSharedAssets(repo.path());
        for (const char* folder : {"ANE", "ANE-zh", "ANE-ja"})
            fixtures::writeStageBundles(repo.path() / folder);
        fixtures::writeVoicePack(repo.path() / "ANE" / "af_bella.bin", {.offset = 5});
        startHub();
        hub->addRepository("Norvale/kokoro-82m-coreml", repo.path());
        // The call log is static and outlives a test, so it is cleared here to let the counts
        // begin at zero.
        fixtures::V3CallLog::reset();
    }
    // Managers made within one test share the fixture's coordinator and g2p, while the variant is
    // the only option that differs from the defaults.
    std::unique_ptr<KokoroAneManager> manager(KokoroAneVariant variant = KokoroAneVariant::english) {
        KokoroAneManager::Options options;
        options.variant = variant;
        return std::make_unique<KokoroAneManager>(options, coordinator, g2p);
    }
    static std::size_t chainRuns() {
        const auto calls = fixtures::V3CallLog::calls();
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "Albert"));
    }
    std::size_t lexiconRequests() const { return hub->requestsContaining("us_lexicon_cache.json").size(); }

    norvox::KokoroAneModelCacheMigrationCoordinator coordinator;
    norvox::G2PModel g2p{platform::files::FileSystem::standard()};
};

// Copies four bytes in the host's own order, so the result is the little-endian value only on a
// little-endian machine. The caller must ensure that at + 4 bytes exist.
std::uint32_t le32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}
std::uint16_t le16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::uint16_t value = 0;
    std::memcpy(&value, bytes.data() + at, 2);
    return value;
}

} // namespace

TEST_F(KokoroAneManagerTest, EnglishRoutesThroughTheLexiconOverridesAndTheNeuralFallback) {
    const auto kokoro = manager();
    EXPECT_EQ(kokoro->englishPhonemes("Hello world."), "həlˈo wˈərld.");
    kokoro->setEnglishCustomLexicon({{"butter", "bʌɾɚ"}});
    EXPECT_EQ(kokoro->englishPhonemes("butter"), "bʌTɚ"); // the flap is spoken as "T"
    EXPECT_EQ(kokoro->englishPhonemes("abc"), "ABC");     // the neural fallback's letters
    // Three conversions and a change of the custom lexicon cost a single download, so the lexicon
    // is kept after the first call.
    EXPECT_EQ(lexiconRequests(), 1u);
}

TEST_F(KokoroAneManagerTest, WithoutALexiconEveryEnglishCallAsksForItAgain) {
    // Removing the file makes the download fail while the rest of the repository remains
    // available.
    fs::remove(repo.path() / "us_lexicon_cache.json");
    const auto kokoro = manager();
    kokoro->setEnglishCustomLexicon({{"hello", "həlo"}});
    EXPECT_EQ(kokoro->englishPhonemes("hello abc"), "həlo ABC");
    // The first call's request count is taken as a base, not assumed, so only the one extra
    // request of the next call is checked.
    const auto asked = lexiconRequests();
    EXPECT_EQ(kokoro->englishPhonemes("hello"), "həlo");
    EXPECT_EQ(lexiconRequests(), asked + 1);
    // Setting a custom lexicon replaces the entry set before, and the next call already uses it.
    kokoro->setEnglishCustomLexicon({{"hello", "hi"}});
    EXPECT_EQ(kokoro->englishPhonemes("hello"), "hi");
}

TEST_F(KokoroAneManagerTest, OtherLanguagesNormalizeAndConvertOrPassReadyPhonemesThrough) {
    const auto japanese = manager(KokoroAneVariant::japanese);
    // Input that already looks like phonemes is returned unchanged, without normalized text and
    // without a request to the hub.
    const auto ready = japanese->resolveFrontend("koɲɲit͡ɕiwa, sekai!");
    EXPECT_EQ(ready.normalizedText, std::nullopt);
    EXPECT_EQ(ready.phonemes, "koɲɲit͡ɕiwa, sekai!");
    EXPECT_TRUE(hub->requests().empty());
    // Spaces, quotes and IPA letters are accepted, but a single digit makes the text ordinary
    // input, and so does an empty string.
    EXPECT_TRUE(KokoroAneManager::looksLikePrecomputedJapaneseIPA("ʔa ɯ «ɛ»"));
    EXPECT_FALSE(KokoroAneManager::looksLikePrecomputedJapaneseIPA("sekai 1"));
    EXPECT_FALSE(KokoroAneManager::looksLikePrecomputedJapaneseIPA(""));
    EXPECT_TRUE(japanese->resolveFrontend("今日は天気").normalizedText.has_value());
    EXPECT_TRUE(
        testsupport::thrown<KokoroAneError>([&] { japanese->resolveFrontend(""); })); // the converter's own refusal

    const auto mandarin = manager(KokoroAneVariant::mandarin);
    const auto latin = mandarin->resolveFrontend("ni hao");
    EXPECT_EQ(latin.normalizedText, std::nullopt);
    // The expected value comes from the same grammar library, so the check holds whether or not
    // that library can normalize the text.
    EXPECT_EQ(latin.phonemes, norvox::TextNormalizationGrammar::library().normalize("ni hao", "zh").value_or("ni hao"));
    EXPECT_FALSE(mandarin->resolveFrontend("你好").phonemes.empty());

    const auto spanish = manager(KokoroAneVariant::spanish);
    EXPECT_EQ(failureOf<KokoroAneError>([&] { spanish->resolveFrontend("¿?"); }),
              "KokoroAne input processing failed: G2P produced no phonemes for '¿?'.");
    EXPECT_FALSE(spanish->resolveFrontend("hola").phonemes.empty());
}

TEST_F(KokoroAneManagerTest, FrenchSpeaksFromItsLexiconAndTheMultilingualModel) {
    // The French voice is not part of the common setup and has to be written before the manager
    // downloads its files.
    fixtures::writeVoicePack(repo.path() / "ANE" / "ff_siwis.bin", {.offset = 6});
    const auto french = manager(KokoroAneVariant::french);
    french->initialize();
    EXPECT_TRUE(log.contains("Loaded French G2P (1 lexicon entries)"));
    // "bonjour" from the lexicon, "chat" from the multilingual fake (which answers "ok").
    EXPECT_EQ(french->resolveFrontend("bonjour").phonemes, "bɔ̃ʒˈuʁ");
    EXPECT_EQ(french->resolveFrontend("chat").phonemes, "ˈok");
    // Clears the model calls logged so far, so that the count below covers the one synthesis only.
    fixtures::V3CallLog::reset();
    const auto spoken = french->synthesizeDetailed("bonjour chat");
    EXPECT_EQ(spoken.phonemes, "bɔ̃ʒˈuʁ ˈok");
    EXPECT_FALSE(spoken.samples.empty());
    EXPECT_EQ(chainRuns(), 1u);
}

TEST_F(KokoroAneManagerTest, LongPhonemeStringsAreChunkedAndJoined) {
    const auto kokoro = manager();
    // 510 characters is the longest string that fits one chunk, so "long" tests the limit itself.
    const std::string oneChunk(510, 'a');
    kokoro->setEnglishCustomLexicon(
        {{"long", oneChunk}, {"first", std::string(300, 'b')}, {"second", std::string(210, 'c')}});
    const auto single = kokoro->synthesizeDetailed("long");
    EXPECT_EQ(chainRuns(), 1u);
    EXPECT_EQ(single.phonemes, oneChunk);
    EXPECT_EQ(single.normalizedText, std::optional<std::string>("long"));

    fixtures::V3CallLog::reset();
    // 300 + 1 + 210 characters, with the space between the words, make 511, one over the limit, so
    // the text is split into two chunks. The phonemes reported are still the full string with its
    // space.
    const auto parts = kokoro->synthesizeDetailed("first second");
    EXPECT_EQ(chainRuns(), 2u);
    EXPECT_EQ(parts.phonemes, std::string(300, 'b') + " " + std::string(210, 'c'));
    // Speaking the two parts separately must give the same total number of samples, so joining
    // neither adds a pause nor trims anything.
    const auto first = kokoro->synthesizeFromPhonemesDetailed(std::string(300, 'b'));
    const auto second = kokoro->synthesizeFromPhonemesDetailed(std::string(210, 'c'));
    EXPECT_EQ(parts.samples.size(), first.samples.size() + second.samples.size());

    // Phonemes passed in directly are not chunked: one character over the limit is an error.
    EXPECT_EQ(failureOf<KokoroAneError>([&] { kokoro->synthesizeFromPhonemes(std::string(511, 'a')); }),
              "KokoroAne phoneme sequence has 511 characters (max 510).");

    // A cancelled call stops before a chunk runs.
    fixtures::V3CallLog::reset();
    platform::CancellationToken cancelled;
    cancelled.cancel();
    EXPECT_TRUE(testsupport::thrown<platform::CancellationError>(
        [&] { kokoro->synthesizeDetailed("first second", std::nullopt, 1, cancelled); }));
    EXPECT_EQ(chainRuns(), 0u);
}

TEST_F(KokoroAneManagerTest, SynthesizeGivesAMonoSixteenBitWaveAndCleanupUnloads) {
    const auto kokoro = manager();
    kokoro->initialize();
    EXPECT_TRUE(kokoro->isAvailable());
    const auto bytes = kokoro->synthesize("Hello world.");
    const auto samples = kokoro->synthesizeDetailed("Hello world.").samples.size();
    // Guards the reads below: the last one takes four bytes at offset 40 and so ends at exactly
    // 44, the length of the header.
    ASSERT_GE(bytes.size(), 44u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 12), "WAVE");
    EXPECT_EQ(le16(bytes, 22), 1);     // mono
    EXPECT_EQ(le32(bytes, 24), 24000); // Hz
    EXPECT_EQ(le16(bytes, 34), 16);    // bits
    EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data");
    // The data size is in bytes, and each 16-bit mono sample takes two.
    EXPECT_EQ(le32(bytes, 40), 2 * samples);

    // The default voice is the variant's until another is set.
    EXPECT_FALSE(log.contains("Loaded voice pack 'af_bella'"));
    kokoro->setDefaultVoice("af_bella");
    // Synthesizing is what loads the new default voice; the log line is checked only after this
    // call.
    kokoro->synthesizeFromPhonemes("abc");
    EXPECT_TRUE(log.contains("Loaded voice pack 'af_bella'"));

    kokoro->cleanup();
    EXPECT_FALSE(kokoro->isAvailable());
    // No initialize is needed after cleanup, because synthesis loads the models again by itself.
    kokoro->synthesizeFromPhonemes("abc");
    EXPECT_TRUE(kokoro->isAvailable());
    // One load comes from initialize and one from the call after cleanup; the syntheses in between
    // reuse the loaded models.
    EXPECT_EQ(log.messagesContaining("Loading 7 KokoroAne CoreML models").size(), 2u);
}

TEST_F(KokoroAneManagerTest, InitializeWarnsOnTheAffectedSystemsAndFailsOnAnUnknownPreloadedVoice) {
    const std::string warning = "This OS build has a known Apple BNNS bug";
    for (const auto& [minor, warned] :
         std::vector<std::pair<int, bool>>{{3, false}, {4, true}, {5, true}, {6, false}}) {
        // The pretended system version applies to one round of the loop and is undone at its end.
        const platform::OperatingSystemVersion::ScopedOverride system({26, minor, 0});
        // The log keeps growing over the rounds, so each one compares with the count taken just
        // before it.
        const auto before = log.messagesContaining(warning).size();
        const auto kokoro = manager(KokoroAneVariant::japanese);
        kokoro->initialize();
        EXPECT_EQ(log.messagesContaining(warning).size(), before + (warned ? 1 : 0)) << minor;
    }
    const auto kokoro = manager(KokoroAneVariant::japanese);
    const auto unknown = testsupport::thrown<KokoroAneError>([&] { kokoro->initialize({"jf_alpha", "jf_nope"}); });
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->errorCase(), KokoroAneError::Case::voiceNotFound);
    // The models are loaded before the voices, so a missing voice fails the call but leaves the
    // manager usable.
    EXPECT_TRUE(kokoro->isAvailable());
}
