/*
 * Drives the Tessary manager from text or phonemes to joined audio, over a loopback hub with fake
 * models. A string of phonemes is split into chunks, each chunk is synthesized with a seed of its
 * own, and pauses are put between them. Plain text first goes through an English front end that is
 * loaded separately, so phoneme synthesis can work while that front end is missing or still
 * downloading. Since the fakes give a constant level and fixed durations, the tests can work out
 * sample counts and positions exactly.
 */
#include "Norvox/TTS/Tessary/TessaryManager.hpp"
#include "Norvox/Foundation/MLArray/PairedGaussianNoise.hpp"
#include "Norvox/TTS/Tessary/TessaryError.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/StyleTTS2Fakes.hpp"
#include "tests/support/TessaryFakes.hpp"
#include "tests/support/WhileHeld.hpp"

#include <algorithm>
#include <thread>

using norvox::TessaryError;
using norvox::TessaryManager;
using testsupport::thrown;
using testsupport::tessary::CallLog;

namespace {

// A micro manager over the loopback hub; every chunk's audio is 0.5 (faded at its ends), each
// token lasts 2 frames, and the first latent value of a chunk is its first normal.
class TessaryManagerTest : public hubtest::HubTest {
protected:
    // The front-end files are written but not registered, so a test can start with a hub that
    // lacks them.
    void SetUp() override {
        testsupport::tessary::writeRepository(tessaryRepo.path(), {.gain = 0.0f, .offset = 0.5f});
        testsupport::styletts2::writeKokoroFrontEnd(kokoroRepo.path(), testsupport::styletts2::lexiconJson());
        startHub();
        hub->addRepository("Norvale/tessary-v2-coreml", tessaryRepo.path());
    }
    // Must come before initialize() when text synthesis is wanted, because the front end is
    // fetched from there.
    void serveFrontEnd() { hub->addRepository("Norvale/kokoro-82m-coreml", kokoroRepo.path()); }
    TessaryManager::Options options() {
        TessaryManager::Options options;
        options.noiseScale = 1.0f;
        // The options hold a pointer to the fixture's member, which outlives the managers made
        // inside a test.
        options.wordModel = &wordModel;
        options.grammar = {};
        // Finds no pronunciation for any word, so a word that the lexicon lacks stays unresolved.
        options.wordPhonemizer = [](const std::string&) { return std::optional<std::vector<std::string>>(); };
        return options;
    }
    std::unique_ptr<TessaryManager> make(bool withFrontEnd = true) {
        if (withFrontEnd) serveFrontEnd();
        auto manager = std::make_unique<TessaryManager>(options());
        manager->initialize();
        // Cleared after start-up, so the log begins with the test's own synthesis.
        CallLog::reset();
        return manager;
    }
    // The samples of a chunk of `symbols` table scalars: 2 frames for each of 2n + 1 ids.
    static std::size_t chunkSamples(std::size_t symbols) { return (2 * symbols + 1) * 2 * 256; }
    static float firstNormal(std::uint64_t seed) { return norvox::PairedGaussianNoise(seed).next(); }

    norvox::G2PModel wordModel{platform::files::FileSystem::standard()};
    testsupport::TempDir tessaryRepo;
    testsupport::TempDir kokoroRepo;
};

} // namespace

TEST_F(TessaryManagerTest, ChunksAreJoinedWithPausesChosenByTheirLastCharacter) {
    const auto manager = make();
    EXPECT_TRUE(log.contains("Tessary micro ready — lexicon 3 entries, compute all"));
    const auto one = manager->synthesizeIpa("həlˈoʊ", 7);
    EXPECT_EQ(one.size(), chunkSamples(6));
    ASSERT_EQ(CallLog::latents().size(), 1u);
    EXPECT_FLOAT_EQ(static_cast<float>(CallLog::latents()[0].values[0]), firstNormal(7));

    // Three chunks: 238 a's and ".", 238 b's and ",", then "c".
    CallLog::reset();
    // Each of the two long pieces has 239 characters, so joining them would pass the limit of 240
    // and they become separate chunks.
    const std::string first = std::string(238, 'a') + ".";
    const std::string second = std::string(238, 'b') + ",";
    const auto audio = manager->synthesizeIpa(first + " " + second + " c", 40);
    const auto size0 = chunkSamples(239);
    // The pause depends on how the chunk before it ends: 5280 samples after a full stop, 2160
    // after a comma. Nothing follows the last chunk.
    ASSERT_EQ(audio.size(), size0 + 5280 + chunkSamples(239) + 2160 + chunkSamples(1));
    // The middle of a chunk is clear of the fades, so it shows the plain level of 0.5.
    EXPECT_EQ(audio[size0 / 2], 0.5f);
    EXPECT_TRUE(std::all_of(audio.begin() + static_cast<std::ptrdiff_t>(size0),
                            audio.begin() + static_cast<std::ptrdiff_t>(size0 + 5280), [](float x) { return x == 0; }));
    // The second pause starts after the first chunk, its pause and the second chunk.
    const auto start2 = size0 + 5280 + chunkSamples(239);
    EXPECT_EQ(audio[start2 - 1000], 0.5f);
    EXPECT_TRUE(std::all_of(audio.begin() + static_cast<std::ptrdiff_t>(start2),
                            audio.begin() + static_cast<std::ptrdiff_t>(start2 + 2160),
                            [](float x) { return x == 0; }));
    const auto latents = CallLog::latents();
    ASSERT_EQ(latents.size(), 3u);
    // Chunk i uses the seed plus i, so the chunks get 40, 41 and 42.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_FLOAT_EQ(static_cast<float>(latents[i].values[0]), firstNormal(40 + i)) << i;
}

TEST_F(TessaryManagerTest, SilentChunksAreSkippedButKeepTheirPauseAndSeedsWrap) {
    const auto manager = make();
    // No '1' is in the symbol table, so the first 240 characters make a chunk without sound. No
    // model runs for it, yet its pause of 1920 samples stays.
    const auto audio = manager->synthesizeIpa(std::string(240, '1') + "ab", 3);
    ASSERT_EQ(audio.size(), 1920 + chunkSamples(2));
    EXPECT_TRUE(std::all_of(audio.begin(), audio.begin() + 1920, [](float x) { return x == 0; }));
    ASSERT_EQ(CallLog::latents().size(), 1u);
    // The skipped chunk still uses up seed 3, so "ab" gets 4; the noise of a chunk depends on its
    // position alone.
    EXPECT_FLOAT_EQ(static_cast<float>(CallLog::latents()[0].values[0]), firstNormal(4));

    CallLog::reset();
    // The 241 characters make two chunks. The second seed is UINT64_MAX + 1, which wraps to 0 in
    // unsigned arithmetic, and 0 in turn gives the same noise as the constant below.
    manager->synthesizeIpa(std::string(239, 'a') + " b", UINT64_MAX);
    const auto latents = CallLog::latents();
    ASSERT_EQ(latents.size(), 2u);
    EXPECT_FLOAT_EQ(static_cast<float>(latents[1].values[0]), firstNormal(0));
    EXPECT_FLOAT_EQ(static_cast<float>(latents[1].values[0]), firstNormal(0x9E3779B97F4A7C15ULL));

    // 240 characters, each a letter and U+0329: 480 scalars, 961 ids.
    std::string marked;
    // The chunk limit counts a letter with its mark as one character, while the ids count scalars,
    // so a chunk within the limit can still have too many ids: 2 × 480 + 1 = 961.
    for (int i = 0; i < 240; ++i)
        marked += "a\u0329";
    EXPECT_EQ(testsupport::failureOf<TessaryError>([&] { manager->synthesizeIpa(marked, 1); }),
              "Tessary input processing failed: token count 961 out of range (1...512)");
    // Blank input is refused as having no phonemes; "123" has characters, but none in the table,
    // so it fails later for lack of audio.
    EXPECT_EQ(thrown<TessaryError>([&] { manager->synthesizeIpa("  ", 1); })->text(), "no speakable phonemes in input");
    EXPECT_EQ(thrown<TessaryError>([&] { manager->synthesizeIpa("123", 1); })->text(), "synthesis produced no audio");
}

TEST_F(TessaryManagerTest, TextGoesThroughTheFrontEndAndCleanupEndsBothRoads) {
    const auto manager = make();
    // The lexicon turns "hello" into six symbols, so the length matches that of the same phonemes
    // given directly.
    EXPECT_EQ(manager->synthesize("hello", 1).size(), chunkSamples(6)); // həlˈoʊ
    // Neither the lexicon nor the word phonemizer knows this word, and it is reported rather than
    // left out.
    const auto unresolved = thrown<TessaryError>([&] { manager->synthesize("qwxz", 1); });
    ASSERT_TRUE(unresolved);
    EXPECT_EQ(unresolved->errorCase(), TessaryError::Case::phonemizationFailed);

    manager->cleanup();
    EXPECT_FALSE(manager->isAvailable());
    const std::string message = "Tessary backend is not initialized; call initialize() first.";
    EXPECT_EQ(testsupport::failureOf<TessaryError>([&] { manager->synthesize("hello", 1); }), message);
    EXPECT_EQ(testsupport::failureOf<TessaryError>([&] { manager->synthesizeIpa("a", 1); }), message);
}

TEST_F(TessaryManagerTest, AFrontEndThatCannotLoadLeavesIpaSynthesisWorking) {
    // initialize() must not throw here: the missing front end is logged and the manager still
    // becomes available.
    const auto manager = make(false); // the hub has no Kokoro repository
    EXPECT_TRUE(manager->isAvailable());
    EXPECT_TRUE(log.contains("English frontend load failed ("));
    EXPECT_TRUE(log.contains("); text synthesis unavailable, use synthesize(ipa:). Detail: "));
    EXPECT_EQ(manager->synthesizeIpa("ab", 1).size(), chunkSamples(2));
}

TEST_F(TessaryManagerTest, IpaIsSpokenWhileTheFrontEndStillDownloads) {
    serveFrontEnd();
    // The gate holds back the lexicon's response, which keeps initialize() inside the front-end
    // download for as long as the test needs.
    const auto gate = std::make_shared<testsupport::FakeHub::Gate>();
    hub->scriptFile("us_lexicon_cache.json", {testsupport::FakeHub::Fault::heldAt(gate)});
    TessaryManager manager(options());
    std::thread starting([&] { manager.initialize(); });
    // Once the lexicon is requested the Tessary models are already loaded; checking earlier would
    // race with start-up.
    EXPECT_TRUE(gate->waitUntilReached());
    const auto duringDownload = [&] {
        EXPECT_TRUE(manager.isAvailable());
        EXPECT_EQ(manager.synthesizeIpa("ab", 1).size(), chunkSamples(2));
        // Text is still refused at this point, with the same error as before initialize().
        EXPECT_EQ(testsupport::failureOf<TessaryError>([&] { manager.synthesize("hello", 1); }),
                  "Tessary backend is not initialized; call initialize() first.");
    };
    // The calls have to return while the download is held; a lock kept across the download would
    // block them until the gate opens.
    EXPECT_TRUE(testsupport::returnsWhileHeld(duringDownload, [&] { gate->release(); }));
    // The join needs the gate to be open, or initialize() would never finish. After it the front
    // end is ready and text works.
    starting.join();
    EXPECT_EQ(manager.synthesize("hello", 1).size(), chunkSamples(6));
}
