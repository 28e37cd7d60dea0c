#include "ParlixShell/Engines/NorvoxParakeetBackend.hpp"
#include "ParlixShell/Engines/Parakeet.hpp"

#include "Norvox/ASR/TDT/AsrModels.hpp"
#include "Norvox/Hub/ModelRegistry.hpp"
#include "Norvox/Hub/Repo.hpp"
#include "Norvox/Hub/RetryPolicy.hpp"
#include "ParlixShell/Sealed/StorageIdentity.hpp"
#include "platform/core/Environment.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Sleeper.hpp"
#include "platform/dispatch/ManualQueue.hpp"
#include "tests/ParlixShell/ParlixHome.hpp"
#include "tests/ParlixShell/SharedLog.hpp"
#include "tests/support/FakeHub.hpp"
#include "tests/support/TdtFakes.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using parlix::Parakeet;
using State = parlix::ParakeetState;
using testsupport::tdt::ScriptedAudio;

namespace {

// The adapter over the speech package, downloading the "ultra" models from a fake hub that
// serves a fake TDT bundle, and loading and running them with the package's own code.
class NorvoxParakeetTest : public ::testing::Test {
protected:
    NorvoxParakeetTest() {
        auto spec = testsupport::tdt::specFor(norvox::AsrModelVersion::ultra);
        spec.pieces = {{100, "\u2581hello"}, {101, ","}, {102, "\u2581world"}};
        testsupport::tdt::writeTdtBundle(repo.path(), spec);
        hub.addRepository(norvox::remotePath(norvox::Repo::parakeetUltra), repo.path());
        for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"})
            environment.push_back(std::make_unique<platform::Environment::ScopedOverride>(name, std::nullopt));
        environment.push_back(std::make_unique<platform::Environment::ScopedOverride>("REGISTRY_URL", hub.baseUrl()));
    }

    std::unique_ptr<Parakeet> makeParakeet() {
        Parakeet::Dependencies d;
        d.backend = std::make_shared<parlix::NorvoxParakeetBackend>();
        d.tasks = &tasks;
        auto adapter = std::make_unique<Parakeet>(std::move(d));
        adapter->setLog(log.sink());
        adapter->setOnState([this](const State& state) { reported.push_back(state); });
        return adapter;
    }

    testsupport::ParlixHome home;
    testsupport::TempDir repo;
    testsupport::FakeHub hub;
    platform::RecordingSleeper sleeper; // hub retries wait on it instead of sleeping
    norvox::RetryPolicy::SleeperOverride sleeperOverride{sleeper};
    std::vector<std::unique_ptr<platform::Environment::ScopedOverride>> environment;
    norvox::ModelRegistry::ScopedSettings registrySettings; // what the engine assigns ends with the test
    platform::dispatch::ManualClock clock;
    platform::dispatch::ManualQueue tasks{clock};
    testsupport::SharedLog log;
    std::vector<State> reported; // written by the task queue, which the test runs itself
};

} // namespace

TEST_F(NorvoxParakeetTest, DownloadsLoadsAndTranscribesAScriptedClip) {
    auto parakeet = makeParakeet();
    EXPECT_EQ(parakeet->state(), State::missing());
    parakeet->ensure();
    tasks.runUntilIdle();
    ASSERT_EQ(parakeet->state(), State::ready()) << (log.lines().empty() ? "" : log.lines().back());

    ASSERT_GE(reported.size(), 3u);
    EXPECT_EQ(reported.front(), State::downloading(0));
    EXPECT_EQ(reported[reported.size() - 2], State::loading());
    EXPECT_EQ(reported.back(), State::ready());
    std::vector<int> percents;
    for (std::size_t i = 0; i + 2 < reported.size(); ++i) {
        ASSERT_EQ(reported[i].kind, State::Kind::downloading) << reported[i];
        percents.push_back(reported[i].percent);
    }
    EXPECT_TRUE(std::all_of(percents.begin(), percents.end(), [](int p) { return p >= 0 && p <= 100; }));
    const auto folder = parlix::StorageIdentity::root() / "models-asr" / "parakeet-ultra";
    EXPECT_EQ(parakeet->modelsFolder(), folder);
    EXPECT_TRUE(
        norvox::AsrModels::modelsExist(folder, norvox::AsrModelVersion::ultra, norvox::ParakeetEncoderPrecision::int8));

    // 0.68 s of speech: the adapter pads it to 1 s with 0.32 s of silence, four whole frames.
    const auto clip = ScriptedAudio().silence().token(100).silence().token(101).token(102).silence().tail(3200);
    EXPECT_EQ(parakeet->transcribe(clip.samples(), "en"), "hello, world");
    EXPECT_EQ(parakeet->transcribe(clip.samples(), std::nullopt), "hello, world") << "a fresh decoder state each time";

    parakeet->unload();
    EXPECT_EQ(parakeet->state(), State::installed());
    tasks.runUntilIdle();

    // A new adapter finds the models on disk and loads them without the hub.
    const auto requests = hub.requests().size();
    auto again = makeParakeet();
    EXPECT_EQ(again->state(), State::installed());
    again->ensure();
    tasks.runUntilIdle();
    EXPECT_EQ(again->state(), State::ready());
    EXPECT_EQ(hub.requests().size(), requests);
    EXPECT_EQ(again->transcribe(clip.samples(), "ru"), "hello, world");
}

TEST_F(NorvoxParakeetTest, AHubFailureEndsInFailed) {
    // The hub answers every listing with an error, however often it is asked again.
    hub.scriptListing("", std::vector<testsupport::FakeHub::Fault>(100, testsupport::FakeHub::Fault::withStatus(404)));
    auto parakeet = makeParakeet();
    parakeet->ensure();
    tasks.runUntilIdle();
    EXPECT_EQ(parakeet->state().kind, State::Kind::failed);
    EXPECT_FALSE(parakeet->state().reason.empty());
    EXPECT_TRUE(log.contains("parakeet: не поднялся — " + parakeet->state().reason));
}

TEST_F(NorvoxParakeetTest, AnUnloadableModelIsFetchedOnceAndLoadedOncePerStart) {
    // The hub serves an encoder whose manifest the loader refuses.
    const auto spec = testsupport::tdt::specFor(norvox::AsrModelVersion::ultra);
    const auto manifest = repo.path() / spec.encoderFileName / "coremldata.bin";
    platform::files::writeAtomically(manifest, std::string_view("{\"format\": \"not a model\""));
    const auto fetches = [this, &spec] {
        return hub.requestsContaining(spec.encoderFileName + "/coremldata.bin").size();
    };

    auto parakeet = makeParakeet();
    parakeet->ensure();
    tasks.runUntilIdle();
    ASSERT_EQ(parakeet->state().kind, State::Kind::failed);
    EXPECT_EQ(fetches(), 1u) << "no second fetch of files fetched moments ago";
    EXPECT_EQ(parakeet->state().reason.find('\n'), std::string::npos);
    EXPECT_EQ(parakeet->state().reason.find(parlix::StorageIdentity::root().string()), std::string::npos)
        << "no folder in the reason";
    EXPECT_EQ(parakeet->loadFailure(), parakeet->state().reason);

    // A dictation asks again, and so does the next start: nothing is fetched or loaded.
    const auto requests = hub.requests().size();
    parakeet->ensure();
    EXPECT_EQ(tasks.runUntilIdle(), 0u);
    auto next = makeParakeet();
    next->ensure();
    EXPECT_EQ(tasks.runUntilIdle(), 0u);
    EXPECT_EQ(next->state().kind, State::Kind::failed);
    EXPECT_EQ(hub.requests().size(), requests);
}
