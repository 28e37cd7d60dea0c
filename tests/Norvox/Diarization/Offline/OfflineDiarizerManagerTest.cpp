/*
 * Drives the offline diarizer manager end to end over synthetic speaker tones and fake model
 * bundles in a temporary folder. The fixture builds managers two ways: with models installed
 * directly through initialize, or with an injected loader that records the folders it is asked for
 * and can fail on demand. The tests then run prepare, cluster and process and judge them by the
 * speakers found, the errors thrown, the log lines and the files left behind. The loader's record
 * also drives its failures, so it has to be emptied before a second loading manager is made in the
 * same test.
 */
#include "Norvox/Diarization/Offline/OfflineDiarizerManager.hpp"

#include "Norvox/Diarization/DiarizationDER.hpp"
#include "Norvox/Diarization/Offline/OfflineDiarizationError.hpp"
#include "platform/core/CancellationError.hpp"
#include "platform/coreml/MLFunctionKind.hpp"
#include "platform/coreml/MLKernelCall.hpp"
#include "platform/coreml/MLKindContext.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelKindRegistry.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/OfflineDiarizationFakes.hpp"
#include "tests/support/SpeakerTones.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

namespace norvox {
namespace {

namespace fs = std::filesystem;
using platform::coreml::MLModel;
using testsupport::diarization::speakerTones;
using testsupport::diarization::ToneTurn;

// Three speakers taking turns over the first 50 of 60 s.
const std::vector<ToneTurn> threeSpeakers{
    {0, 0.5, 3.5},   {1, 4.0, 7.0},   {2, 7.5, 9.5},   {1, 10.5, 13.5}, {0, 14.0, 16.5},
    {2, 17.0, 19.5}, {2, 20.5, 23.0}, {0, 23.5, 26.5}, {1, 27.0, 29.5}, {0, 30.5, 35.0},
    {1, 35.5, 39.5}, {2, 40.5, 44.0}, {1, 44.5, 49.5},
};

// The turns over a faint noise floor, as a recording has: the filter-bank stage re-centres the
// features of windows with digital silence, which would cancel the single tone a fake speaker is.
testsupport::diarization::SpeakerAudio recording(const std::vector<ToneTurn>& turns, double seconds) {
    auto audio = speakerTones(turns, seconds);
    std::uint32_t state = 12345;
    for (auto& sample : audio.samples) {
        // Unsigned arithmetic wraps at 32 bits, so the fixed seed gives the same noise on every
        // run.
        state = state * 1664525u + 1013904223u;
        // The shift leaves 24 bits, which a float holds exactly. Dividing by 2^24 and subtracting
        // 0.5 gives [-0.5, 0.5), so the noise stays within 5e-5 of zero.
        sample += 1e-4f * (static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 0.5f);
    }
    return audio;
}

// The fake embeddings put tone k into values 64k ... 64k + 63; the projection sums neighbouring
// pairs, so every tone reaches the rho features, amplified to the scale of real PLDA features.
std::vector<float> pairSums() {
    std::vector<float> weights(std::size_t{128} * 256, 0.0f);
    // Row k weighs columns 2k and 2k + 1. Row 33, for instance, sums inputs 66 and 67 from tone
    // 1's block, so tone 1 ends up in outputs 32 to 63.
    for (std::size_t k = 0; k < 128; ++k)
        weights[k * 256 + 2 * k] = weights[k * 256 + 2 * k + 1] = 10.0f;
    return weights;
}

using testsupport::diarization::hypothesisOf;
using testsupport::diarization::speakerIdsOf;

// Files left in the temporary folder.
std::size_t temporaryFiles(const testsupport::TempHome& home) {
    // The iterator does not descend, so a leftover folder counts as one entry whatever it holds.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(home.tmp()), fs::directory_iterator()));
}

class OfflineDiarizerManagerTest : public ::testing::Test {
protected:
    // Each call writes to a new numbered folder, so the sets made within one test share no bundle
    // files. A test passing its own embedding kind registers that kind first.
    OfflineDiarizerModels models(const std::string& embeddingKind = "offline.fake.embedding") {
        const auto folder = bundles.path() / std::to_string(written_++);
        testsupport::diarization::writeOfflineSegmentationModel(folder);
        testsupport::diarization::writeOfflineEmbeddingModels(folder, {.embeddingKind = embeddingKind});
        testsupport::diarization::writePldaRhoModel(folder, {.weights = pairSums()});
        OfflineDiarizerModels set;
        set.segmentationModel = MLModel::load(folder / "Segmentation.mlmodelc");
        set.fbankModel = MLModel::load(folder / "FBank.mlmodelc");
        set.embeddingModel = MLModel::load(folder / "Embedding.mlmodelc");
        set.pldaRhoModel = MLModel::load(folder / "PldaRho.mlmodelc");
        set.pldaPsi.assign(128, 1.0);
        // A fixed value that tests can recognise later, as the compilation timing of a result and
        // as the 0.50s in the fallback log line.
        set.compilationDuration = 0.5;
        return set;
    }
    std::unique_ptr<OfflineDiarizerManager> ready(OfflineDiarizerConfig config = {}) {
        auto manager = std::make_unique<OfflineDiarizerManager>(std::move(config));
        manager->initialize(models());
        return manager;
    }
    // A manager whose loader counts its calls and fails the first `failures` of them.
    std::unique_ptr<OfflineDiarizerManager> loading(int failures = 0) {
        OfflineDiarizerManagerOptions options;
        // The lambda captures the fixture, so the manager must not outlive the test that made it.
        options.loadModels = [this, failures](const OfflineDiarizerModelsLoadOptions& load) {
            loadedFrom.push_back(*load.directory);
            // The folder is recorded before this check, so failed attempts count too. With
            // failures = 1 the first call sees size 1 and throws "load 1 failed"; the second sees
            // size 2 and returns models.
            if (static_cast<int>(loadedFrom.size()) <= failures)
                throw std::runtime_error("load " + std::to_string(loadedFrom.size()) + " failed");
            return models();
        };
        return std::make_unique<OfflineDiarizerManager>(OfflineDiarizerConfig{}, std::move(options));
    }

    testsupport::TempHome home;
    testsupport::TempDir bundles;
    testsupport::LogCapture log;
    // Shared by all managers that loading() makes in a test, both as the record of folders and as
    // the attempt counter.
    std::vector<fs::path> loadedFrom;

private:
    int written_ = 0;
};

TEST_F(OfflineDiarizerManagerTest, ThreeToneSpeakersFromAFileAreFoundAndItsSamplesRemoved) {
    const auto audio = recording(threeSpeakers, 60.0);
    const auto file = home.path() / "meeting.wav";
    testsupport::audio::writeAudioFile(file, 16000, {audio.samples});
    auto manager = ready();
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    const auto result =
        manager->process(file, [&](std::int64_t chunk, std::int64_t total) { progress.emplace_back(chunk, total); });
    EXPECT_EQ(DiarizationDER::compute(audio.truth, hypothesisOf(result), 0.01, 0.25).der, 0.0);
    EXPECT_EQ(speakerIdsOf(result), (std::set<std::string>{"S1", "S2", "S3"}));
    EXPECT_EQ(temporaryFiles(home), 0u);
    ASSERT_FALSE(progress.empty());
    // Progress counts from 1 without gaps. The total is 30 because a window starts every 2 s of
    // the 60 s recording.
    for (std::size_t i = 0; i < progress.size(); ++i)
        EXPECT_EQ(progress[i], (std::pair<std::int64_t, std::int64_t>(static_cast<std::int64_t>(i) + 1, 30)));
    // The assertion guards the dereferences below, since both members may be absent.
    ASSERT_TRUE(result.timings && result.speakerDatabase);
    EXPECT_EQ(result.timings->modelCompilationSeconds, 0.5);
    EXPECT_EQ(result.speakerDatabase->size(), 3u);

    // A clustering error (an export into a missing folder) removes the samples as well.
    auto config = OfflineDiarizerConfig{};
    config.exportSettings.embeddingsPath = (home.path() / "missing/embeddings.json").string();
    EXPECT_ANY_THROW(ready(config)->process(file));
    EXPECT_EQ(temporaryFiles(home), 0u);
}

TEST_F(OfflineDiarizerManagerTest, APreparedRecordingClustersAgainToTheSameSpeakers) {
    auto manager = ready();
    // Windows start every 2 s, so 12 s of audio make 6 chunks.
    const auto prepared = manager->prepare(recording({{0, 0.0, 4.0}, {1, 5.0, 9.0}}, 12.0).samples);
    EXPECT_EQ(prepared.segmentationChunkCount(), 6);
    EXPECT_GT(prepared.embeddingCount(), 0);
    // The prepared recording is const and reused for several cluster calls, so an earlier call
    // must not influence a later one.
    EXPECT_EQ(hypothesisOf(manager->cluster(prepared)).size(), hypothesisOf(manager->cluster(prepared)).size());
    EXPECT_EQ(speakerIdsOf(manager->cluster(prepared)), (std::set<std::string>{"S1", "S2"}));
    // Prepared data is not enough to cluster with: a manager that has no models refuses it.
    EXPECT_THROW(OfflineDiarizerManager(OfflineDiarizerConfig{}).cluster(prepared), OfflineDiarizationError);
}

TEST_F(OfflineDiarizerManagerTest, TheFirstWorkerErrorIsThrownAfterBothEnd) {
    // The registration is scoped to the test, so the kind exists both while the bundle is loaded
    // and while its kernel runs on the worker.
    const platform::coreml::MLModelKindRegistry::ScopedRegistration failing(
        "offline.test.failing",
        std::make_shared<platform::coreml::MLFunctionKind>([](const platform::coreml::MLKindContext&) {
            return [](const platform::coreml::MLKernelCall&) -> platform::coreml::MLKernelOutputs {
                throw std::runtime_error("embedding model exploded");
            };
        }));
    OfflineDiarizerManager manager{OfflineDiarizerConfig{}};
    manager.initialize(models("offline.test.failing"));
    try {
        manager.prepare(speakerTones({{0, 0.0, 30.0}}, 30.0).samples);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        // A substring search, so the check still holds if the worker's message arrives with
        // context around it.
        EXPECT_NE(std::string(error.what()).find("embedding model exploded"), std::string::npos) << error.what();
    }

    // Cancelling from the segmentation side ends both workers with a cancellation.
    auto good = ready();
    platform::CancellationToken token;
    EXPECT_THROW(good->prepare(
                     speakerTones({{0, 0.0, 30.0}}, 30.0).samples,
                     [&](std::int64_t chunk, std::int64_t) {
                         // The second of 15 chunks is early enough that segmentation still has
                         // work left when the token is cancelled.
                         if (chunk == 2) token.cancel();
                     },
                     token),
                 platform::CancellationError);
}

TEST_F(OfflineDiarizerManagerTest, ModelsLoadOnceAndFallBackOnce) {
    auto manager = loading();
    manager->prepareModels(home.path());
    // The second call finds the models in place and must not reach the loader, which the count of
    // one confirms.
    manager->prepareModels(home.path());
    EXPECT_EQ(loadedFrom.size(), 1u);
    EXPECT_TRUE(log.contains("Offline diarizer models already prepared; skipping load"));
    EXPECT_TRUE(log.contains("Segmentation model prewarmed in "));
    EXPECT_TRUE(log.contains("Embedding stack prewarmed in "));

    // A forced reload purges the cache folder first.
    fs::create_directories(home.path() / "speaker-diarization/Segmentation.mlmodelc");
    manager->prepareModels(home.path(), nullptr, true);
    // The injected loader writes its bundles elsewhere, so the purged folder stays absent and the
    // purge can be seen.
    EXPECT_FALSE(fs::exists(home.path() / "speaker-diarization"));
    EXPECT_EQ(loadedFrom.size(), 2u);

    // Without clearing, the record would start at 2 entries, the next load would make it 3, and 3
    // <= 1 is false, so the planned failure would not happen.
    loadedFrom.clear();
    auto fallback = loading(1);
    // The folder "sub" does not exist. The path is normalised by its text alone to the home folder
    // with a trailing separator, which is why the expected paths end in an empty component.
    fallback->prepareModels(home.path() / "sub/..");
    EXPECT_TRUE(fallback->hasModels());
    // Two equal entries: the failed first attempt and the fallback ask for the same folder.
    EXPECT_EQ(loadedFrom, (std::vector<fs::path>{home.path() / "", home.path() / ""}));
    EXPECT_TRUE(log.contains("Initial offline diarizer model load failed: load 1 failed"));
    EXPECT_TRUE(log.contains("Attempting fallback download and compilation"));
    EXPECT_TRUE(log.contains("Fallback download + compile completed in 0.50s at "));

    loadedFrom.clear();
    auto failing = loading(2);
    try {
        failing->prepareModels(home.path());
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        // When both attempts fail, the caller gets the fallback's error; the first one is found in
        // the log.
        EXPECT_STREQ(error.what(), "load 2 failed");
    }
    EXPECT_FALSE(failing->hasModels());
    EXPECT_TRUE(log.contains("Fallback offline diarizer model load failed: load 2 failed"));
}

TEST_F(OfflineDiarizerManagerTest, PreparingWithoutModelsLoadsThemFromTheModelsRoot) {
    auto manager = loading();
    manager->prepare(speakerTones({{0, 0.0, 3.0}}, 10.0).samples);
    manager->prepare(speakerTones({{0, 0.0, 3.0}}, 10.0).samples);
    // One entry after two prepare calls: the first call loads and installs the models and the
    // second reuses them.
    EXPECT_EQ(loadedFrom, std::vector<fs::path>{OfflineDiarizerModels::defaultModelsDirectory().lexically_normal()});
    // An invalid configuration fails before anything loads.
    OfflineDiarizerConfig invalid;
    invalid.embedding.batchSize = 0;
    OfflineDiarizerManager refusing(invalid);
    // A batch size of 0 is rejected by prepare, not by the constructor, so building the manager
    // above succeeds.
    EXPECT_THROW(refusing.prepare(std::vector<float>(16000, 0.0f)), OfflineDiarizationError);
    EXPECT_FALSE(refusing.hasModels());
}

TEST_F(OfflineDiarizerManagerTest, InstallingModelsWhileARunProcessesLeavesTheRunItsSnapshot) {
    auto manager = ready();
    std::vector<OfflineDiarizerModels> replacements;
    replacements.reserve(3);
    for (int i = 0; i < 3; ++i)
        replacements.push_back(models());
    const auto audio = recording({{0, 0.0, 4.0}, {1, 5.0, 9.0}}, 12.0).samples;
    // The thread holds references to the locals above, so it has to be joined before they go out
    // of scope.
    std::thread installer([&] {
        for (const auto& replacement : replacements)
            manager->initialize(replacement);
    });
    // The replacements behave like the first set, so the speakers are the same whichever set a run
    // picks up. EXPECT is used rather than ASSERT because an early return would skip the join and
    // destroy a joinable thread, which ends the program.
    for (int run = 0; run < 2; ++run)
        EXPECT_EQ(speakerIdsOf(manager->process(audio)), (std::set<std::string>{"S1", "S2"}));
    installer.join();
}

TEST_F(OfflineDiarizerManagerTest, OnlyTheAffectedHostVersionWarns) {
    for (const auto& [version, warns] : std::vector<std::pair<std::optional<int>, bool>>{
             {14, true}, {13, false}, {15, false}, {std::nullopt, false}}) {
        // Without this the warning logged for version 14 would still be found when 13 is checked.
        log.clear();
        OfflineDiarizerManagerOptions options;
        options.operatingSystemMajorVersion = version;
        // An empty model set is enough here, as only the log lines of initialize are examined.
        OfflineDiarizerManager(OfflineDiarizerConfig{}, options).initialize(OfflineDiarizerModels{});
        EXPECT_EQ(log.contains("macOS 14 has a known Apple BNNS bug"), warns);
        EXPECT_TRUE(log.contains("Offline diarizer models initialized"));
    }
}

} // namespace
} // namespace norvox
