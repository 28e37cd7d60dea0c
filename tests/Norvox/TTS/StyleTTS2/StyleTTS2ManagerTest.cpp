#include "Norvox/TTS/StyleTTS2/StyleTTS2Manager.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2NoiseSource.hpp"
#include "Norvox/TTS/StyleTTS2/StyleTTS2TextCleaner.hpp"
#include "tests/Norvox/TTS/StyleTTS2/StyleTTS2Fixture.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/Failures.hpp"

#include <algorithm>

using norvox::StyleTTS2Error;
using norvox::StyleTTS2Manager;
using testsupport::thrown;
using testsupport::styletts2::CallLog;
namespace cleaner = norvox::StyleTTS2TextCleaner;
namespace fs = std::filesystem;

namespace {

// A manager over the loopback hub whose neural word model answers from a script.
class StyleTTS2ManagerTest : public styletts2test::StyleTTS2HubTest {
protected:
    void SetUp() override {
        StyleTTS2HubTest::SetUp();
        // A quarter of a second of a 220 Hz tone at 24 kHz serves as the reference voice; its 6000
        // samples fix the mel frame count checked below.
        testsupport::audio::writeAudioFile(voice, 24000, {testsupport::audio::sine(220, 24000, 6000)});
    }
    // The manager gets a pointer to the fixture's word model and a callback that writes to the
    // fixture's list, so it has to be destroyed before the fixture.
    std::unique_ptr<StyleTTS2Manager> make() {
        StyleTTS2Manager::Options options;
        options.wordModel = &wordModel;
        options.grammar = {};
        options.wordPhonemizer = [this](const std::string& word) -> std::optional<std::vector<std::string>> {
            asked.push_back(word);
            // Only "zebra" is known to the script. Any other word that misses the lexicon stays
            // unresolved.
            if (word == "zebra") return std::vector<std::string>{"z", "ˈ", "i", "b", "ɹ", "ə"};
            return std::nullopt;
        };
        return std::make_unique<StyleTTS2Manager>(std::move(options));
    }
    static std::size_t count(const std::vector<std::string>& calls, const std::string& name) {
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), name));
    }

    norvox::G2PModel wordModel{platform::files::FileSystem::standard()};
    std::vector<std::string> asked;
    // Reads the base class's home folder, which exists by now because base classes are constructed
    // before members.
    fs::path voice = home.path() / "voice.wav";
};

} // namespace

TEST_F(StyleTTS2ManagerTest, SynthesisWaitsForInitializeAndEndsWithCleanup) {
    const auto manager = make();
    EXPECT_FALSE(manager->isAvailable());
    EXPECT_EQ(testsupport::failureOf<StyleTTS2Error>([&] { manager->synthesize("hello", voice); }),
              "StyleTTS2 manager has not been initialized. Call initialize() first.");
    EXPECT_EQ(thrown<StyleTTS2Error>([&] { manager->referenceMel(voice); })->errorCase(),
              StyleTTS2Error::Case::notInitialized);

    manager->initialize();
    EXPECT_TRUE(manager->isAvailable());
    EXPECT_TRUE(log.contains("Loaded Misaki lexicon cache: 3 lower entries, 5 case-sensitive entries"));
    EXPECT_TRUE(log.contains("StyleTTS2 ready (compute units: all)"));
    // Cleared so that the empty log afterwards speaks for the second call alone: initializing a
    // ready manager does nothing, not even log.
    log.clear();
    manager->initialize();
    EXPECT_TRUE(log.entries().empty());

    manager->cleanup();
    EXPECT_FALSE(manager->isAvailable());
    const std::vector<std::int32_t> ids{0, 43};
    EXPECT_EQ(thrown<StyleTTS2Error>([&] { manager->synthesizeTokenIds(ids, voice); })->errorCase(),
              StyleTTS2Error::Case::notInitialized);
    // Cleanup drops the loaded models but leaves the files on disk, so the next initialize sends
    // no request.
    const auto before = hub->requests().size();
    manager->initialize();
    EXPECT_TRUE(manager->isAvailable());
    EXPECT_EQ(hub->requests().size(), before);
    EXPECT_FALSE(manager->synthesize("hello", voice).empty());
}

TEST_F(StyleTTS2ManagerTest, TextBecomesPhonemeChunksSynthesizedWithOneSeed) {
    const auto manager = make();
    manager->initialize();
    // Drops the entries of earlier calls so that the count of one decoder run belongs to this
    // synthesis.
    CallLog::reset();
    manager->synthesize("Hello zebra", voice, 0.3f, 0.7f, 9);
    EXPECT_EQ(count(CallLog::calls(), "decoder"), 1u);
    // The six phoneme pieces of "zebra" are joined without gaps, and one space separates the
    // words. Because "Hello" is found in the lexicon, only "zebra" reaches the word model.
    const auto expected = cleaner::encode("həlˈoʊ zˈibɹə", true);
    EXPECT_EQ(CallLog::input("text_encoder", "tokens").values, std::vector<double>(expected.begin(), expected.end()));
    EXPECT_EQ(asked, (std::vector<std::string>{"zebra"}));

    // Blank text reaches the synthesizer as the pad alone.
    manager->synthesize("  ", voice);
    EXPECT_EQ(CallLog::input("text_encoder", "tokens").values, (std::vector<double>{0}));

    // 50 × "həlˈoʊ" is 349 phoneme characters: two chunks, the same seed for each.
    std::string text;
    for (int i = 0; i < 50; ++i)
        text += "hello ";
    CallLog::reset();
    // Each word has 6 characters, so 50 of them with 49 spaces make 349. A 37th word in the first
    // chunk would bring it to 258, past the largest bucket of 256, so the split falls after 36
    // words.
    manager->synthesize(text, voice, 0.3f, 0.7f, 9);
    EXPECT_EQ(count(CallLog::calls(), "decoder"), 2u);
    EXPECT_EQ(count(CallLog::calls(), "bert256"), 1u); // 36 words: 252 characters and the pad
    EXPECT_EQ(count(CallLog::calls(), "bert128"), 1u); // the other 14
    // Both chunks must start from the same 256 values, meaning that the noise source is seeded
    // afresh for each chunk. If one source ran on, the second chunk would get different noise.
    const auto noise = norvox::StyleTTS2NoiseSource(9).nextGaussianArray(256);
    EXPECT_EQ(CallLog::input("sampler128", "noise_init").values, std::vector<double>(noise.begin(), noise.end()));
    EXPECT_EQ(CallLog::input("sampler256", "noise_init").values, std::vector<double>(noise.begin(), noise.end()));

    // Text nothing resolves fails in the front end.
    EXPECT_EQ(thrown<StyleTTS2Error>([&] { manager->synthesize("qwxz", voice); })->errorCase(),
              StyleTTS2Error::Case::phonemizationFailed);
}

TEST_F(StyleTTS2ManagerTest, TheMelRoadMatchesTheIpaRoadAndBadReferencesStopFirst) {
    const auto manager = make();
    manager->initialize();
    const std::string ipa = "həlˈoʊ wˈɜɹld";
    const auto mel = manager->referenceMel(voice);
    // One frame for each 300 samples plus one: 6000 samples give 21.
    EXPECT_EQ(mel.frames, 6000 / 300 + 1);
    const auto ids = cleaner::encode(ipa, true);
    // Exact equality of the samples holds only because both calls use the same weights and the
    // same seed. It shows that a mel computed beforehand can replace the recording.
    EXPECT_EQ(manager->synthesizeTokenIds(ids, mel.mel, mel.frames, 0.4f, 0.6f, 3),
              manager->synthesizeIpa(ipa, voice, 0.4f, 0.6f, 3));
    EXPECT_EQ(manager->synthesizeTokenIds(ids, voice, 0.4f, 0.6f, 3),
              manager->synthesizeIpa(ipa, voice, 0.4f, 0.6f, 3));

    platform::files::writeAtomically(home.path() / "noise.wav", "this is not audio");
    CallLog::reset();
    // One file exists but holds no audio, the other does not exist; callers get the same error
    // case for both.
    for (const auto& reference : {home.path() / "noise.wav", home.path() / "absent.wav"}) {
        const auto error = thrown<StyleTTS2Error>([&] { manager->synthesize("hello", reference); });
        ASSERT_TRUE(error) << reference;
        EXPECT_EQ(error->errorCase(), StyleTTS2Error::Case::unsupportedReferenceAudio);
    }
    // The reference is read before any stage runs, so a bad one costs no model call.
    EXPECT_TRUE(CallLog::calls().empty());

    // An IPA string beyond the largest bucket is refused before any stage.
    EXPECT_EQ(thrown<StyleTTS2Error>([&] { manager->synthesizeIpa(std::string(300, 'a'), voice); })->errorCase(),
              StyleTTS2Error::Case::noBucketAvailable);
    EXPECT_TRUE(CallLog::calls().empty());
}

TEST_F(StyleTTS2ManagerTest, AnUnreadableLexiconFallsBackToTheModelAndAMissingOneFails) {
    // The lexicon is delivered but cannot be parsed. That is tolerated, while a lexicon that
    // cannot be fetched makes initialize fail.
    serve({}, "{ not json");
    const auto manager = make();
    manager->initialize();
    EXPECT_TRUE(log.contains("Lexicon cache load failed ("));
    EXPECT_TRUE(log.contains("); falling back to G2P-only path"));
    manager->synthesize("hello zebra", voice);
    // With no lexicon, "hello" goes to the model as well and gets no answer; "zebra" alone keeps
    // the synthesis from failing.
    EXPECT_EQ(asked, (std::vector<std::string>{"hello", "zebra"}));

    // A fresh cache whose hub lacks the lexicon.
    fs::remove(modelsRoot() / "kokoro" / "us_lexicon_cache.json");
    // Both copies have to go: with the cached file left, nothing would be fetched, and with the
    // hub's file left, the fetch would succeed.
    fs::remove(kokoroRepo.path() / "us_lexicon_cache.json");
    const auto again = make();
    const auto error = thrown<StyleTTS2Error>([&] { again->initialize(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), StyleTTS2Error::Case::downloadFailed);
    // A failed initialize must not leave the manager looking ready.
    EXPECT_FALSE(again->isAvailable());
}
