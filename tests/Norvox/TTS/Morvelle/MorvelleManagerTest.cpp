/*
 * Runs the Morvelle manager from text to samples with fake models and a local fake hub that serves
 * both repositories. Text is cut into sentences, turned into phonemes by the lexicon or the neural
 * fallback, respelled for the model's vocabulary, and spoken chunk by chunk. initialize() has to
 * come first: before it, and again after cleanup(), synthesis fails. The fakes record text ids and
 * noise, which lets the tests see chunks and seeds that the samples alone would not show.
 */
#include "Norvox/TTS/Morvelle/MorvelleManager.hpp"
#include "Norvox/TTS/Morvelle/MorvelleError.hpp"
#include "Norvox/TTS/Morvelle/MorvelleSynthesizer.hpp"
#include "platform/core/CancellationError.hpp"
#include "platform/core/Files.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/KokoroRepositoryWriter.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/MorvelleFakes.hpp"

#include <limits>

using norvox::MorvelleError;
using norvox::MorvelleManager;
using platform::coreml::MLComputeUnits;
namespace fs = std::filesystem;
namespace fakes = testsupport::morvelle;

namespace {

// A lexicon whose answers use only symbols of the fake Morvelle vocabulary, with a flap and a
// glottal stop the manager must respell.
constexpr const char* lexicon =
    R"({"lower": {"hello": ["h", "ɛ", "l", "o"], "butter": ["b", "a", "ɾ", "ɝ"], "button": ["b", "a", "ʔ", "ə"]},
        "caseSensitive": {}})";

// Managers whose downloads come from the fake hub: the Morvelle variant folders, and the Kokoro
// repository root with the neural G2P fakes (letters read back upper-cased) and the lexicon.
class MorvelleManagerTest : public hubtest::HubTest {
protected:
    // The folders are filled before the hub starts, and repositories can be added only once
    // startHub() has made the hub. The lexicon is written after the shared assets, so its text is
    // the one served.
    void SetUp() override {
        fakes::writeRepository(repo.path() / "morvelle");
        testsupport::kokoro::writeKokoroSharedAssets(repo.path() / "kokoro");
        platform::files::writeAtomically(repo.path() / "kokoro" / "us_lexicon_cache.json", lexicon);
        startHub();
        hub->addRepository("Norvale/morvelle-8m-coreml", repo.path() / "morvelle");
        hub->addRepository("Norvale/kokoro-82m-coreml", repo.path() / "kokoro");
    }
    // Returns a manager that has loaded nothing, for tests of the state before initialize(). It
    // uses the fixture's g2p, so managers made in one test share that model.
    std::unique_ptr<MorvelleManager> manager() {
        return std::make_unique<MorvelleManager>(norvox::ModelHub::standard(), g2p, norvox::MorvelleVariant::int8,
                                                 home.path() / "Models", MLComputeUnits::cpuOnly);
    }
    std::unique_ptr<MorvelleManager> initialized() {
        auto morvelle = manager();
        morvelle->initialize();
        return morvelle;
    }
    // The expected text is taken from the error's own factory, so these tests check the kind of
    // failure and not its wording.
    static std::string notInitialized() { return MorvelleError::notInitialized().what(); }

    platform::files::FileSystem& files = platform::files::FileSystem::standard();
    norvox::G2PModel g2p{platform::files::FileSystem::standard()};
    fakes::MorvelleFakes kinds;
};

} // namespace

TEST(MorvelleManagerSentences, SplitAtLineBreaksAndAtWhiteSpaceAfterClosingPunctuation) {
    // A full stop splits only when white space follows, so "Wait...what" stays whole.
    // Abbreviations are not recognised: "Dr. Who" becomes two pieces. U+2028 counts as a line
    // break, and pieces with nothing but white space are dropped.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"Hello there. How are you?\nFine", {"Hello there.", "How are you?", "Fine"}},
        {"Wait...what now", {"Wait...what now"}},
        {"Dr. Who", {"Dr.", "Who"}},
        {"Oh! Yes\u2026 no\u2028 end", {"Oh!", "Yes\u2026", "no", "end"}},
        {"  \t one \r\n\n two\t ", {"one", "two"}},
        {"", {}},
        {" \n \n", {}},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(MorvelleManager::sentences(text), expected) << text;
}

TEST_F(MorvelleManagerTest, NothingLoadsOnDemand) {
    const auto morvelle = manager();
    EXPECT_FALSE(morvelle->isAvailable());
    EXPECT_EQ(testsupport::failureOf<MorvelleError>([&] { morvelle->synthesize("hello"); }), notInitialized());
    // Empty text gives the same error as real text, so the state is checked before the input.
    EXPECT_EQ(testsupport::failureOf<MorvelleError>([&] { morvelle->synthesize(""); }), notInitialized());
    EXPECT_EQ(testsupport::failureOf<MorvelleError>([&] { morvelle->phonemes("hello"); }), notInitialized());
    EXPECT_EQ(testsupport::failureOf<MorvelleError>([&] { morvelle->synthesizePhonemes("abc"); }), notInitialized());
    // No request reached the hub, so none of the failed calls began a download.
    EXPECT_TRUE(hub->requests().empty());
}

TEST_F(MorvelleManagerTest, TextRunsThroughTheLexiconTheNeuralFallbackAndTheVocabularySymbols) {
    const auto morvelle = initialized();
    EXPECT_TRUE(morvelle->isAvailable());
    // The flap in "butter" becomes T and the glottal stop in "button" becomes t. The lone "t" is
    // not in the lexicon, so the fallback answers with its capital.
    EXPECT_EQ(morvelle->phonemes("hello butter button t"), "hɛlo baTɝ batə T");
    EXPECT_EQ(testsupport::failureOf<MorvelleError>([&] { morvelle->synthesize(""); }),
              MorvelleError::inputProcessingFailed("no speakable phonemes in input").what());

    const auto first = morvelle->synthesize("Hello butter. Button?", 1.0F, 7);
    // The count must be taken before the next line speaks the same text again, because the calls
    // add up.
    ASSERT_EQ(kinds.calls().textIds.size(), 2U); // one chunk a sentence
    // The same text, speed and seed must give the same samples. They are kept in first and
    // compared again after the reload.
    EXPECT_EQ(first, morvelle->synthesize("Hello butter. Button?", 1.0F, 7));

    morvelle->cleanup();
    EXPECT_FALSE(morvelle->isAvailable());
    EXPECT_EQ(testsupport::failureOf<MorvelleError>([&] { morvelle->synthesize("hello"); }), notInitialized());
    {
        // Without the store's vocabulary the front end is rebuilt lexicon-less on each request.
        testsupport::LogCapture log;
        // The capitals show that the fallback answered, as the lexicon would have given "hɛlo".
        // Unlike synthesize(), phonemes() still works after cleanup().
        EXPECT_EQ(morvelle->phonemes("hello"), "HELLO");
        EXPECT_TRUE(log.contains("English lexicon unavailable (" + notInitialized() + "); using BART G2P only"));
    }
    morvelle->initialize(); // reloads the store only
    // Equal samples show that the lexicon is back in use after the reload, since capitals from the
    // fallback would give other phonemes.
    EXPECT_EQ(first, morvelle->synthesize("Hello butter. Button?", 1.0F, 7));
}

TEST_F(MorvelleManagerTest, AMissingLexiconLeavesEveryWordToTheNeuralFallback) {
    // SetUp has already started the hub, but the manager has fetched nothing yet, so the file is
    // gone by the time it is asked for.
    fs::remove(repo.path() / "kokoro" / "us_lexicon_cache.json");
    testsupport::LogCapture log;
    // A missing lexicon must not make initialize() fail; it costs a log message and the lexicon's
    // pronunciations.
    const auto morvelle = initialized();
    EXPECT_EQ(morvelle->phonemes("hello t"), "HELLO T");
    EXPECT_TRUE(log.contains("English lexicon cache unavailable"));
}

TEST_F(MorvelleManagerTest, ChunkKSpeaksWithSeedPlusKSkippedChunksCountedAndJoinsWithoutGaps) {
    const auto morvelle = initialized();
    // Over 510 scalars: chunks "a"x400, "q"x400 (no known symbol: skipped) and "b"x200.
    const auto phonemes = std::string(400, 'a') + " " + std::string(400, 'q') + " " + std::string(200, 'b');
    // The second seed is the largest 64-bit value, where adding the chunk's index wraps around:
    // unsigned arithmetic makes max + 2 equal to 1.
    for (const std::uint64_t seed : {std::uint64_t{41}, std::numeric_limits<std::uint64_t>::max()}) {
        kinds.reset();
        const auto samples = morvelle->synthesizePhonemes(phonemes, 1.0F, seed);
        const auto calls = kinds.calls();
        ASSERT_EQ(calls.noise.size(), 2U);
        // A chunk has two ids more than it has symbols: 400 + 2 and 200 + 2.
        EXPECT_EQ(calls.textIds[0].size(), 402U);
        EXPECT_EQ(calls.textIds[1].size(), 202U);
        EXPECT_EQ(calls.noise[0], norvox::MorvelleSynthesizer::noise(seed, calls.noise[0].size()));
        // The skipped chunk still uses up index 1, so "b" speaks with seed + 2 although it is the
        // second chunk to reach the model.
        EXPECT_EQ(calls.noise[1], norvox::MorvelleSynthesizer::noise(seed + 2, calls.noise[1].size()));
        // The total is exactly the sum of the two spoken chunks, so no silence is put between them
        // or in place of the skipped one.
        EXPECT_EQ(samples.size(), calls.noise[0].size() + calls.noise[1].size());
    }
}

TEST_F(MorvelleManagerTest, SeedWrapsToZeroForTheSecondChunk) {
    const auto morvelle = initialized();
    // Both chunks are spoken here, so the second has index 1 and its seed is max + 1, which is 0.
    const auto phonemes = std::string(400, 'a') + " " + std::string(400, 'b');
    kinds.reset();
    (void)morvelle->synthesizePhonemes(phonemes, 1.0F, std::numeric_limits<std::uint64_t>::max());
    const auto calls = kinds.calls();
    ASSERT_EQ(calls.noise.size(), 2U);
    EXPECT_EQ(calls.noise[1], norvox::MorvelleSynthesizer::noise(0, calls.noise[1].size()));
}

TEST_F(MorvelleManagerTest, ACancelledTaskStopsBeforeTheFirstChunk) {
    const auto morvelle = initialized();
    const platform::CancellationToken token;
    token.cancel();
    // Clears the record so that the empty list checked below speaks for the cancelled call alone.
    kinds.reset();
    EXPECT_TRUE(
        testsupport::thrown<platform::CancellationError>([&] { morvelle->synthesizePhonemes("abc", 1.0F, 0, token); }));
    // The error alone would not show when the call stopped; the empty record shows that no chunk
    // reached the model.
    EXPECT_TRUE(kinds.calls().textIds.empty());
}
