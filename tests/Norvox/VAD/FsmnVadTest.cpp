/*
 * Drives the FSMN voice detector with fake models whose silence probabilities the tests choose
 * frame by frame. Samples are cut into pieces, turned into features by the preprocessor, scored by
 * the scorer, and the joined frame scores become segments in milliseconds. A frame is 160 samples,
 * or 10 ms at 16 kHz, so frame 79 reads as 790. Further tests cover model output of the wrong
 * shape, loading from compiled models or packages, audio files and the download from the hub.
 */
#include "Norvox/ASR/Common/ASRError.hpp"
#include "Norvox/VAD/FsmnVadManager.hpp"
#include "tests/Norvox/VAD/VadFixture.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/VadFakes.hpp"

#include <gmock/gmock.h>

#include <cmath>

namespace norvox {
namespace {

namespace fs = std::filesystem;
using platform::coreml::MLComputeUnits;
using testsupport::vad::framesScoring;
using testsupport::vad::FsmnSpec;

// Silence probabilities: `count` frames of `value`, then the rest.
std::vector<float> frames(std::size_t count, float value, std::vector<float> rest = {}) {
    // Calls nest to describe a signal from left to right: frames(100, 0.9f, frames(200, 0.1f)) is
    // 100 silent frames followed by 200 of speech.
    std::vector<float> values(count, value);
    values.insert(values.end(), rest.begin(), rest.end());
    return values;
}

// Starts from the default spec, so each case differs from working models only in what its change
// sets.
FsmnSpec specWith(const std::function<void(FsmnSpec&)>& change) {
    FsmnSpec spec;
    change(spec);
    return spec;
}

class FsmnVadTest : public ::testing::Test {
protected:
    // Writes the bundles for the spec into the shared folder before loading them, so a test that
    // needs that folder empty must not call this first.
    std::unique_ptr<FsmnVadManager> detector(const FsmnSpec& spec = {}) {
        return std::make_unique<FsmnVadManager>(FsmnVadModels::load(
            testsupport::vad::writeFsmnModels(bundles.path(), spec), platform::files::FileSystem::standard()));
    }

    testsupport::TempHome home;
    testsupport::TempDir bundles;
    testsupport::LogCapture log;
};

TEST_F(FsmnVadTest, TurnsFrameProbabilitiesIntoSegments) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<float> samples;
        std::vector<FsmnVadSegment> segments;
    };
    // Speech is declared on its 15th frame and the start is set 35 frames earlier, but not before
    // 0: a rise at 114 gives 79, and one at 14 gives 0. The end lies 9 frames after the fall, 304
    // + 9 = 313 or 3130 ms, unless the signal stops first, as it does at 150 ms for 15 frames.
    // After the cut at 6000 the new rise is at 6001, hence a start at 5966 and an overlap of 340
    // ms.
    const std::vector<Case> cases{
        // Rise at frame 114 (start 79), fall at 304, the silence count reaches 80 at 383.
        {"speech inside silence",
         framesScoring(frames(100, 0.9f, frames(200, 0.1f, frames(200, 0.9f)))),
         {{790, 3130}}},
        {"15 speech frames", framesScoring(frames(15, 0.1f)), {{0, 150}}},
        {"14 speech frames", framesScoring(frames(14, 0.1f)), {}},
        {"0.2 still votes speech", framesScoring(frames(15, 0.2f)), {{0, 150}}},
        {"not a number votes silence", framesScoring(frames(20, nan)), {}},
        // The cut at frame 6000 restarts the state as silence; the next segment starts 35 frames back.
        {"70 s of speech", framesScoring(frames(7000, 0.1f)), {{0, 60000}, {59660, 70000}}},
        // Speech across the first piece's end (frame 3052): a lost or repeated frame would move both ends.
        {"speech across two pieces",
         framesScoring(frames(3000, 0.9f, frames(100, 0.1f, frames(100, 0.9f)))),
         {{29790, 31130}}},
        {"no samples", {}, {}},
        {"less than a frame", std::vector<float>(159, 0.1f), {}},
    };
    const auto vad = detector();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vad->detect(c.samples), c.segments);
    }
}

TEST_F(FsmnVadTest, GivesOneProbabilityPerFrameAcrossPieces) {
    // A segment whose ends lie beyond the first piece, in a signal that ends inside a frame.
    auto samples = framesScoring(frames(3200, 0.9f, frames(300, 0.1f, frames(200, 0.9f))));
    // The 77 extra samples are less than one frame and must not add a score or shift the segment.
    samples.resize(samples.size() + 77, 0.9f);
    // Rise at frame 3214 (start 3179), fall at 3504, the silence count reaches 80 at 3583.
    EXPECT_EQ(detector()->detect(samples), (std::vector<FsmnVadSegment>{{31790, 35130}}));
}

TEST_F(FsmnVadTest, RefusesModelOutputsThatDoNotFit) {
    struct Case {
        const char* name;
        FsmnSpec spec;
        std::size_t frameCount;
        std::string error;
    };
    // Each case breaks one agreement between the models. A full piece holds 3052 frames of 160
    // samples, so half the hop doubles it to 6104, and 3100 frames are enough to fill one piece.
    // The scorer needs 400 values a frame: 600 × 400 = 240000, where the narrow preprocessor gives
    // 600 × 200 = 120000.
    const std::vector<Case> cases{
        // A full piece at an 80-sample hop is 6104 frames.
        {"more frames than the scorer takes", specWith([](FsmnSpec& s) { s.hop = 80; }), 3100,
         "FSMN-VAD preprocessor produced 6104 frames; the scorer takes at most 3072"},
        {"fewer score rows than frames", specWith([](FsmnSpec& s) { s.rowLimit = 400; }), 600,
         "FSMN-VAD scorer produced scores of shape [1, 400, 2] for 600 frames, expected [1, at least 600, classes]"},
        {"narrow features", specWith([](FsmnSpec& s) { s.featureWidth = 200; }), 600,
         "FSMN-VAD preprocessor produced 120000 feature values for 600 frames, expected 240000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The models load without complaint; the mismatch only shows once detect() compares
            // their output with the frame count.
            detector(c.spec)->detect(framesScoring(frames(c.frameCount, 0.1f)));
            ADD_FAILURE() << "no error";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
            EXPECT_EQ(error.what(), "ASR processing failed: " + c.error);
        }
    }
}

TEST_F(FsmnVadTest, LoadsCompiledModelsOrCompilesPackages) {
    for (const bool packages : {false, true}) {
        SCOPED_TRACE(packages);
        const testsupport::TempDir folder;
        testsupport::vad::writeFsmnModels(folder.path(), specWith([&](FsmnSpec& s) { s.asPackages = packages; }));
        // Only compiled models count as present, although load() also accepts packages and
        // compiles them itself.
        EXPECT_EQ(FsmnVadModels::modelsExist(folder.path(), platform::files::FileSystem::standard()), !packages);
        const auto models = FsmnVadModels::load(folder.path(), platform::files::FileSystem::standard());
        // The two models run on different units, and both ways of loading must keep that choice.
        EXPECT_EQ(models.preprocessor->configuration().computeUnits(), MLComputeUnits::cpuOnly);
        EXPECT_EQ(models.scorer->configuration().computeUnits(), MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_EQ(FsmnVadManager(models).detect(framesScoring(frames(15, 0.1f))),
                  (std::vector<FsmnVadSegment>{{0, 150}}));
        EXPECT_TRUE(log.contains("Loaded FSMN-VAD models"));
    }
    // The compiled copies of the packages are gone again.
    for (const auto& entry : fs::directory_iterator(home.tmp()))
        EXPECT_NE(entry.path().extension(), ".mlmodelc") << entry.path();

    const testsupport::TempDir partial;
    testsupport::vad::writeFsmnModels(partial.path());
    fs::remove_all(partial / "FsmnVad.mlmodelc");
    // The fixture folder is still empty here, so the preprocessor is the first model reported
    // missing. The partial folder has lost only its scorer, which shows that each model is checked
    // by name.
    for (const auto& [folder, missing] : std::vector<std::pair<fs::path, const char*>>{
             {bundles.path(), "FsmnVadPreprocessor"}, {partial.path(), "FsmnVad"}}) {
        try {
            FsmnVadModels::load(folder, platform::files::FileSystem::standard());
            ADD_FAILURE() << "loaded";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.what(), std::string("ASR processing failed: FSMN-VAD model not found: ") + missing);
        }
    }
}

TEST_F(FsmnVadTest, DetectsInFiles) {
    const auto file = bundles.path() / "speech.wav";
    // The same signal as the first segment case, written at 16 kHz, so reading it from a file must
    // give the same times.
    testsupport::audio::writeAudioFile(file, 16000,
                                       {framesScoring(frames(100, 0.9f, frames(200, 0.1f, frames(200, 0.9f))))});
    EXPECT_EQ(detector()->detect(file), (std::vector<FsmnVadSegment>{{790, 3130}}));
    EXPECT_ANY_THROW(detector()->detect(bundles.path() / "missing.wav"));
}

// The two models come from the hub into <data>/Norvox/Models/fsmn-vad.
class FsmnVadDownloadTest : public vadtest::VadHubTest {
protected:
    void SetUp() override {
        // The bundles must be in the repository folder before serve() offers it on the hub.
        testsupport::vad::writeFsmnModels(repo.path());
        serve(Repo::fsmnVad);
    }
    fs::path folder() const { return home.dataHome() / "Norvox/Models/fsmn-vad"; }
};

TEST_F(FsmnVadDownloadTest, DownloadsOnceAndAgainWhenForced) {
    EXPECT_EQ(FsmnVadModels::download(), folder());
    EXPECT_TRUE(FsmnVadModels::modelsExist(folder(), platform::files::FileSystem::standard()));
    EXPECT_TRUE(log.contains("Downloading FSMN-VAD models from HuggingFace..."));

    // The request count is taken after the first download and the log emptied, so that what
    // follows shows the second call found the files on disk and sent nothing.
    const auto requests = hub->requests().size();
    log.clear();
    EXPECT_EQ(FsmnVadModels::download(), folder());
    EXPECT_TRUE(log.contains("FSMN-VAD models already present at: " + folder().string()));
    EXPECT_EQ(hub->requests().size(), requests);

    // A file the hub does not have shows that a forced download clears the old folder instead of
    // only writing over it.
    platform::files::writeAtomically(folder() / "stale.bin", std::string_view("old"));
    FsmnVadModels::download(true);
    EXPECT_FALSE(fs::exists(folder() / "stale.bin"));
    EXPECT_GT(hub->requests().size(), requests);

    // Without a folder argument, load() finds the models in the default place, and the detector
    // works on what was downloaded.
    const auto vad = FsmnVadManager::load();
    EXPECT_EQ(vad->detect(testsupport::vad::framesScoring(frames(15, 0.1f))), (std::vector<FsmnVadSegment>{{0, 150}}));
}

} // namespace
} // namespace norvox
