// The CTC pair's road on the hub's ML Program bundles: downloaded into its default folder by the
// vocabulary loader, whose terms get their ids from the pair's tokenizer, and run by the keyword
// spotter on a short utterance.
#include "Norvox/Vocabulary/CtcKeywordSpotter.hpp"
#include "Norvox/Vocabulary/CtcTokenizedVocabulary.hpp"
#include "Norvox/Vocabulary/CustomVocabularyContext.hpp"
#include "platform/core/Files.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/CtcMilFixtures.hpp"
#include "tests/support/CtcTokenizerFiles.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace norvox {
namespace {

using testsupport::ctc::CtcMilNetworks;
using testsupport::ctc::pieceId;

// Each row of scores (rows × width) as natural-log probabilities.
CtcLogProbs logSoftmax(const std::vector<double>& scores, int width) {
    CtcLogProbs rows;
    for (std::size_t r = 0; r * static_cast<std::size_t>(width) < scores.size(); ++r) {
        const auto first = scores.begin() + static_cast<std::ptrdiff_t>(r * static_cast<std::size_t>(width));
        const double top = *std::max_element(first, first + width);
        double total = 0;
        for (auto s = first; s != first + width; ++s)
            total += std::exp(*s - top);
        auto& row = rows.emplace_back();
        for (auto s = first; s != first + width; ++s)
            row.push_back(static_cast<float>(*s - top - std::log(total)));
    }
    return rows;
}

std::vector<double> flattened(const CtcLogProbs& frames) {
    std::vector<double> values;
    for (const auto& frame : frames)
        values.insert(values.end(), frame.begin(), frame.end());
    return values;
}

// The detections are those of the log-probabilities the spotter returned (the network's, as the
// caller checks): on a random network many paths score within rounding of each other, so the
// reference's own detections may pick other frames.
void expectDetectionsOfItsLogProbs(const CtcKeywordSpotter& spotter, const SpotKeywordsResult& result,
                                   const CustomVocabularyContext& vocabulary) {
    const auto again =
        spotter.spotKeywordsFromLogProbs(result.logProbs, result.frameDuration, vocabulary, std::nullopt);
    ASSERT_FALSE(again.detections.empty());
    ASSERT_EQ(result.detections.size(), again.detections.size());
    for (std::size_t i = 0; i < again.detections.size(); ++i) {
        const auto& found = result.detections[i];
        const auto& wanted = again.detections[i];
        SCOPED_TRACE(wanted.term.text());
        EXPECT_EQ(found.term.text(), wanted.term.text());
        EXPECT_EQ(found.startFrame, wanted.startFrame);
        EXPECT_EQ(found.endFrame, wanted.endFrame);
        EXPECT_FLOAT_EQ(found.score, wanted.score);
        EXPECT_DOUBLE_EQ(found.startTime, wanted.startFrame * result.frameDuration);
    }
}

// The pair served as the 110M repository; the vocabulary loader fetches it into the default
// folder. In the contract's usual form, and in its other one (half-precision one-dimensional
// audio, the head's other name in vocabulary-major layout).
class CtcPairMilRoad : public hubtest::HubTest, public ::testing::WithParamInterface<testsupport::ctc::CtcMilForm> {
protected:
    void SetUp() override {
        setEnvironment("XDG_DATA_HOME", (home.path() / "data").string());
        networks.write(repo.path());
        serveRepository(Repo::parakeetCtc110m, repo.path());
        const auto file = local.path() / "terms.txt";
        platform::files::writeAtomically(file, std::string_view("sun\nsunny\nzest\n"));
        loaded = CustomVocabularyContext::loadWithCtcTokens(file.string(), CtcModelVariant::ctc110m);
    }

    // The network's log-probabilities of `count` frames of one window of `samples`.
    CtcLogProbs expectedLogProbs(const std::vector<float>& samples, std::size_t count) const {
        auto logits = networks.logits(samples);
        logits.resize(count * static_cast<std::size_t>(networks.scores()));
        return logSoftmax(logits, networks.scores());
    }

    const CtcMilNetworks networks{GetParam()};
    std::optional<CtcTokenizedVocabulary> loaded;
};

TEST_P(CtcPairMilRoad, SpotsTheVocabularyThroughTheCompiledPair) {
    ASSERT_EQ(loaded->vocab.terms.size(), 3u);
    EXPECT_EQ(loaded->vocab.terms[1].ctcTokenIds(),
              (std::vector<int>{pieceId("\xE2\x96\x81sun"), pieceId("n"), pieceId("y")}));
    // The boosting session's blank: the id after the vocabulary's.
    const CtcKeywordSpotter spotter(loaded->models, static_cast<int>(loaded->models.vocabulary.size()));
    ASSERT_EQ(spotter.blankId() + 1, networks.scores());

    const auto tones = testsupport::mil::tones(48000, 7);
    const std::vector<float> audio(tones.begin(), tones.end());
    const auto result = spotter.spotKeywordsWithLogProbs(audio, loaded->vocab, std::nullopt);

    // 3 s of the 15 s window keep ⌈48000 / (240000 / 188)⌉ = 38 frames, 48000 / 38 samples each.
    ASSERT_EQ(result.totalFrames, 38);
    EXPECT_DOUBLE_EQ(result.frameDuration, 48000.0 / 38 / 16000);
    const auto expected = expectedLogProbs(audio, 38);
    testsupport::mil::expectClose(flattened(result.logProbs), flattened(expected), testsupport::mil::tolerance("fp16"));
    expectDetectionsOfItsLogProbs(spotter, result, loaded->vocab);
}

TEST_P(CtcPairMilRoad, StitchesTheWindowsOfLongAudio) {
    const CtcKeywordSpotter spotter(loaded->models, static_cast<int>(loaded->models.vocabulary.size()));
    const auto tones = testsupport::mil::tones(260000, 8);
    const std::vector<float> audio(tones.begin(), tones.end());
    const auto result = spotter.spotKeywordsWithLogProbs(audio, loaded->vocab, std::nullopt);

    // Windows [0, 240000) (188 frames of 240000 / 188 samples) and [208000, 260000), trimmed to
    // ⌈52000 / (240000 / 188)⌉ = 41 frames; the 2 s overlap is 25 frames, averaged in probability.
    auto expected = expectedLogProbs(std::vector<float>(audio.begin(), audio.begin() + 240000), 188);
    const auto second = expectedLogProbs(std::vector<float>(audio.begin() + 208000, audio.end()), 41);
    for (std::size_t j = 0; j < 25; ++j) {
        auto& row = expected[188 - 25 + j];
        for (std::size_t v = 0; v < row.size(); ++v)
            row[v] = static_cast<float>(std::log((std::exp(double{row[v]}) + std::exp(double{second[j][v]})) / 2));
    }
    expected.insert(expected.end(), second.begin() + 25, second.end());
    ASSERT_EQ(result.totalFrames, 204);
    EXPECT_DOUBLE_EQ(result.frameDuration, 240000.0 / 188 / 16000);
    testsupport::mil::expectClose(flattened(result.logProbs), flattened(expected), testsupport::mil::tolerance("fp16"));
    expectDetectionsOfItsLogProbs(spotter, result, loaded->vocab);
}

INSTANTIATE_TEST_SUITE_P(Forms, CtcPairMilRoad,
                         ::testing::Values(testsupport::ctc::CtcMilForm{}, testsupport::ctc::CtcMilForm{true, true}),
                         [](const auto& info) { return info.param.halfAudio ? "HalfAudioVocabMajor" : "Usual"; });

} // namespace
} // namespace norvox
