#include "Norvox/Vocabulary/CtcTokenizer.hpp"
#include "Norvox/Vocabulary/CtcTokenizerError.hpp"
#include "tests/Norvox/Streaming/SlidingWindowFixture.hpp"
#include "tests/support/CtcFakes.hpp"

#include <filesystem>

namespace slidingtest {
namespace {

namespace ctc = testsupport::ctc;
using norvox::CtcModels;
using norvox::CtcModelVariant;
using norvox::CustomVocabularyContext;
using norvox::CustomVocabularyTerm;
using Update = norvox::SlidingWindowTranscriptionUpdate;
using Terms = std::vector<std::string>;

// The fake CTC pair in the 110M pair's default folder of the temporary home, beside the fake
// TDT bundles. Its frames are 1000 samples, so a clip can carry the recognizer's script in some
// frames and the CTC pair's in others: each reads the other's frames as silence.
class SlidingWindowBoostingTest : public SlidingWindowTest {
protected:
    SlidingWindowBoostingTest() {
        ctc::writeCtcBundle(ctcFolder());
        ctcModels = CtcModels::loadDirect(ctcFolder(), CtcModelVariant::ctc110m);
    }
    static std::filesystem::path ctcFolder() { return CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m); }
    static CustomVocabularyContext vocabulary(const Terms& texts) {
        CustomVocabularyContext context;
        for (const auto& text : texts)
            context.terms.emplace_back(text);
        return context;
    }
    // The recognizer's clip with the CTC pair hearing `text` from CTC frame `firstFrame` on.
    static std::vector<float> withSpoken(std::vector<float> audio, const std::string& text, int firstFrame) {
        const auto tokenizer = norvox::CtcTokenizer::load(ctcFolder(), platform::files::FileSystem::standard());
        const auto spoken = ctc::ScriptedAudio().silence(firstFrame).tokens(tokenizer->encode(text)).samples();
        if (audio.size() < spoken.size()) audio.resize(spoken.size());
        for (std::size_t i = 0; i < spoken.size(); ++i)
            audio[i] += spoken[i];
        return audio;
    }
    // Streams the clip, finishes, and gives the one update its single window published.
    Update decodeOneWindow(SlidingWindowAsrManager& engine, const std::vector<float>& audio) {
        const auto updates = engine.transcriptionUpdates();
        stream(engine, audio);
        transcript = engine.finish();
        auto update = updates->tryReceive();
        EXPECT_TRUE(update.has_value());
        EXPECT_FALSE(updates->tryReceive().has_value());
        return update.value_or(Update{});
    }

    CtcModels ctcModels;
    std::string transcript;
};

TEST_F(SlidingWindowBoostingTest, ConfigurationReplacesTheSessionOrKeepsItOnFailure) {
    auto engine = SlidingWindowAsrManager::create();
    EXPECT_EQ(engine->vocabularyBoosting(), nullptr);
    engine->configureVocabularyBoosting(vocabulary({"Sunflower"}), ctcModels);
    EXPECT_TRUE(log.contains("Vocabulary boosting configured with 1 terms (isLargeVocab: false)"));
    const auto first = engine->vocabularyBoosting();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->vocabulary().terms.size(), 1u);

    Terms eleven;
    for (int i = 0; i < 11; ++i)
        eleven.push_back("Sunflower" + std::string(static_cast<std::size_t>(i), 'x'));
    engine->configureVocabularyBoosting(vocabulary(eleven), ctcModels);
    EXPECT_TRUE(log.contains("Vocabulary boosting configured with 11 terms (isLargeVocab: true)"));
    const auto second = engine->vocabularyBoosting();
    EXPECT_NE(second, first);

    // Without the pair's tokenizer no session can be built; the one in place stays.
    std::filesystem::remove(ctcFolder() / "tokenizer.json");
    EXPECT_THROW(engine->configureVocabularyBoosting(vocabulary({"Sunflower"}), ctcModels), norvox::CtcTokenizerError);
    EXPECT_EQ(engine->vocabularyBoosting(), second);

    engine->setVocabularyBoosting(nullptr);
    EXPECT_EQ(engine->vocabularyBoosting(), nullptr);
}

TEST_F(SlidingWindowBoostingTest, EachWindowIsRescoredOnItsOwnAudio) {
    // Five seconds: words on the even frames of the first two seconds, then the CTC pair hears
    // the term from 3 s (frame 48) on; one last window covers it all.
    auto words = speech(2.0);
    words.resize(80000);
    const auto audio = withSpoken(words, "Sunflower", 48);

    struct Case {
        const char* name;
        bool boosting;
        std::optional<Terms> detected;
    };
    for (const auto& [name, boosting, detected] :
         {Case{"off", false, std::nullopt}, Case{"on", true, Terms{"Sunflower"}}}) {
        SCOPED_TRACE(name);
        ctc::CtcCallLog::reset();
        auto engine = started();
        if (boosting) engine->configureVocabularyBoosting(vocabulary({"Sunflower"}), ctcModels);
        const auto update = decodeOneWindow(*engine, audio);
        // Heard, but no word of the window is like it: the text stays as decoded.
        EXPECT_EQ(update.text, wordsOfFrames(0, 25));
        EXPECT_EQ(update.ctcDetectedTerms, detected);
        EXPECT_EQ(update.ctcAppliedTerms, std::nullopt);
        EXPECT_EQ(ctc::CtcCallLog::encoderRuns(), boosting ? 1 : 0);
        EXPECT_EQ(transcript, wordsOfFrames(0, 25));
    }

    // A window without tokens gives the session no timings and so no output: the text stays
    // empty, with an empty list of detected terms.
    auto engine = started();
    engine->configureVocabularyBoosting(vocabulary({"Sunflower"}), ctcModels);
    const auto update = decodeOneWindow(*engine, std::vector<float>(80000));
    EXPECT_EQ(update.text, "");
    EXPECT_EQ(update.ctcDetectedTerms, Terms{});
    EXPECT_EQ(update.ctcAppliedTerms, std::nullopt);
}

} // namespace
} // namespace slidingtest
