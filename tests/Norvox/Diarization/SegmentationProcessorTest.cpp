/*
 * Checks how the scores of a segmentation model become speaker activity per frame, with small fake
 * models written to disk and loaded through MLModel. getSegments runs audio through a model and
 * returns values indexed by window, frame and slot, while powersetConversion does the score step
 * alone, so one test feeds the same scores through both and expects equal slots. The other tests
 * cover audio shorter and longer than the window of 160000 samples, and outputs that must be
 * refused with a DiarizerError.
 */
#include "Norvox/Diarization/SegmentationProcessor.hpp"

#include "platform/coreml/MLModel.hpp"
#include "tests/Norvox/Diarization/ChunkedDiarizerFixture.hpp"
#include "tests/support/SpeakerTones.hpp"

namespace norvox {
namespace {

using diarizationtest::diarizerErrorOf;
using diarizationtest::run;
using diarizationtest::scriptedSegmentation;
using platform::coreml::MLModel;
using testsupport::diarization::SegmentationSpec;
using testsupport::diarization::speakerTones;
using testsupport::diarization::writeSegmentationModel;

class SegmentationProcessorTest : public diarizationtest::ChunkedDiarizerTest {
protected:
    SegmentationProcessor processor;
};

// The frames of slot 0 that are active.
std::vector<std::size_t> activeFrames(const SegmentationProcessor::Segments& segments, std::size_t slot) {
    std::vector<std::size_t> frames;
    // Index 0 picks the window, not the slot, and is read unchecked, so segments must hold at
    // least one window.
    for (std::size_t f = 0; f < segments[0].size(); ++f) {
        // Activity is a hard decision of 0 or 1, never a probability, so comparing floats exactly
        // works here.
        if (segments[0][f][slot] == 1.0f) frames.push_back(f);
    }
    return frames;
}

TEST_F(SegmentationProcessorTest, ShortWindowsArePaddedWithSilenceAndLongOnesCut) {
    const auto model = MLModel::load(writeSegmentationModel(bundles.path()));
    // 5 s of speaker 0: frames past the audio see the zero padding.
    const auto shortWindow = speakerTones({{0, 0.0, 5.0}}, 5.0).samples;
    // 5 s are 80000 samples, half the window; the result still has the full 589 frames.
    const auto padded = processor.getSegments(shortWindow, *model, 160000).segments;
    ASSERT_EQ(padded.size(), 1u);
    ASSERT_EQ(padded[0].size(), 589u);
    const auto frames = activeFrames(padded, 0);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front(), 0u);
    // (80000 - 495) / 270 is about 294.5, so the last active frame has to be one of 293 to 296,
    // close to the middle of the 589.
    EXPECT_NEAR(static_cast<double>(frames.back()), (80000.0 - 495) / 270, 2.0);
    // 12 s whose tone starts at 10 s: the model sees only the silent first 10 s.
    const auto longWindow = speakerTones({{1, 10.0, 12.0}}, 12.0).samples;
    // 12 s are 192000 samples and the tone starts at sample 160000, exactly where the window ends,
    // so slot 1 must stay silent.
    const auto cut = processor.getSegments(longWindow, *model, 160000).segments;
    EXPECT_TRUE(activeFrames(cut, 1).empty());
    for (const auto& frame : padded[0]) {
        ASSERT_EQ(frame.size(), 3u);
        EXPECT_LE(frame[0] + frame[1] + frame[2], 2.0f);
    }
}

TEST_F(SegmentationProcessorTest, ClassesMapToTheirSlotsAndTiesKeepTheLowerClass) {
    struct Case {
        std::array<float, 7> scores;
        std::vector<float> slots;
    };
    // The highest score picks the class: 0 is nobody, 2 and 3 are slots 1 and 2 alone, 4 is slots
    // 0 and 1, 5 is slots 0 and 2, 6 is slots 1 and 2. Classes 2 and 4 tied at 0.5 give class 2,
    // hence {0, 1, 0}, and a tie of all seven gives class 0, silence.
    const std::vector<Case> cases{
        {{0.9f, 0.1f, 0, 0, 0, 0, 0}, {0, 0, 0}}, {{0, 0.2f, 0, 0, 0, 0.8f, 0}, {1, 0, 1}},
        {{0, 0, 0, 0, 0.7f, 0, 0}, {1, 1, 0}},    {{0, 0, 0, 0, 0, 0, 0.7f}, {0, 1, 1}},
        {{0, 0, 0.5f, 0, 0.5f, 0, 0}, {0, 1, 0}}, {{0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f}, {0, 0, 0}},
        {{0, 0, 0, 0.4f, 0, 0, 0.4f}, {0, 0, 1}},
    };
    std::vector<std::array<float, 7>> scores;
    scores.reserve(cases.size());
    for (const auto& c : cases)
        scores.push_back(c.scores);
    const auto direct = SegmentationProcessor::powersetConversion(scores);

    // The same scores through a model whose output the processor reads.
    std::vector<double> flat;
    for (const auto& c : cases)
        flat.insert(flat.end(), c.scores.begin(), c.scores.end());
    const auto model = MLModel::load(testsupport::FakeModel("constant")
                                         .input("audio", "float32", {1, 1, 160000})
                                         .output("segments", "float32", {1, static_cast<std::int64_t>(cases.size()), 7})
                                         .parameters(platform::Json{{"values", {{"segments", flat}}}}.dump())
                                         .writeCompiled(bundles.path(), "scores"));
    // The model's output is fixed, so ten samples of silence are enough to get the scores back.
    const auto viaModel = processor.getSegments(std::vector<float>(10, 0.0f), *model, 160000).segments;
    ASSERT_EQ(viaModel.size(), 1u);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(direct[i], cases[i].slots) << "case " << i;
        EXPECT_EQ(viaModel[0][i], cases[i].slots) << "case " << i;
    }
}

TEST_F(SegmentationProcessorTest, OutputsItCannotReadFailNamingThem) {
    struct Case {
        SegmentationSpec spec;
        std::string description;
    };
    const std::vector<Case> cases{
        {{.output = "logits"}, "Processing failed: Missing segments output from segmentation model"},
        {{.dataType = "float16"},
         "Processing failed: Segmentation output must be float32 [1, F, 7] with F >= 1, "
         "got float16 [1, 589, 7]"},
        {{.frames = 0},
         "Processing failed: Segmentation output must be float32 [1, F, 7] with F >= 1, got "
         "float32 [1, 0, 7]"},
        {{.classes = 9},
         "Processing failed: Segmentation output must be float32 [1, F, 7] with F >= 1, got "
         "float32 [1, 589, 9]"},
    };
    for (const auto& c : cases) {
        // A folder per case keeps the bundles apart; it is declared before the model and so
        // outlives it.
        testsupport::TempDir folder;
        const auto model = MLModel::load(writeSegmentationModel(folder.path(), c.spec));
        const auto error = diarizerErrorOf([&] { processor.getSegments(std::vector<float>(100), *model, 160000); });
        EXPECT_EQ(error.errorCase(), DiarizerError::Case::processingFailed);
        EXPECT_STREQ(error.what(), c.description.c_str());
    }
    // The model is a scripted one here; empty audio with a window of 0 samples must end in the
    // same error case.
    const auto model = MLModel::load(scriptedSegmentation(run({}, 4, 1)).writeCompiled(bundles.path(), "four"));
    EXPECT_EQ(diarizerErrorOf([&] { processor.getSegments({}, *model, 0); }).errorCase(),
              DiarizerError::Case::processingFailed);
}

} // namespace
} // namespace norvox
