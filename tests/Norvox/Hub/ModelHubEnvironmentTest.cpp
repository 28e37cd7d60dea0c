/*
 * Builds hubs with settings of their own and checks that an offline switch, a registry, or a
 * sleeper and clock given to one hub governs that hub and not the process-wide one. The first two
 * tests also set the process state to the contrary, so a leak in that direction would show as
 * well. Calls go either straight to a hub's fetchBytes or through the static download, which takes
 * its hub from the options.
 */
#include "Norvox/Hub/ModelHub.hpp"

#include "Norvox/Hub/DownloadError.hpp"
#include "Norvox/Hub/HFClient.hpp"
#include "Norvox/Hub/ModelRegistry.hpp"
#include "platform/dispatch/Clock.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/FakeModels.hpp"

using namespace std::chrono_literals;
using hubtest::pinned;
using norvox::ModelHub;
using norvox::Repo;
using testsupport::FakeHub;
namespace fs = std::filesystem;

namespace {

// Hubs of their own beside the standard one: what each keeps apart from the process state.
class ModelHubEnvironmentTest : public hubtest::HubTest {
protected:
    platform::net::Url address(const std::string& path) { return *platform::net::Url::parse(resolveAddress(path)); }
    fs::path models() const { return home.path() / "Models"; }
};

} // namespace

TEST_F(ModelHubEnvironmentTest, EachHubKeepsItsOwnOfflineSwitch) {
    writeRepoFile("vocab.json", R"({"0":"a"})");
    startHub();
    const ModelHub offline(platform::files::FileSystem::standard(), {.offline = true});
    const ModelHub online(platform::files::FileSystem::standard());
    norvox::ModelDownloadOptions download;
    download.hub = &offline;

    // The operation text tells which entry point refused: fetchBytes reports the fetch of the
    // described file, download the repository.
    EXPECT_EQ(
        hubtest::downloadErrorOf([&] { offline.fetchBytes(address("vocab.json"), "vocab", 1, 1, {}); }, "the fetch")
            .operation(),
        "fetchFile(vocab)");
    EXPECT_EQ(hubtest::downloadErrorOf([&] { ModelHub::download(Repo::vad, models(), download); }, "the download")
                  .operation(),
              "download(silero-vad)");
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_FALSE(ModelHub::offlineMode()); // the standard hub never saw the switch

    // From here to the end of the test the process-wide switch is on, yet the hub built with its
    // own settings must still fetch.
    const norvox::HFClient::ScopedOfflineMode standardOffline;
    const auto body = online.fetchBytes(address("vocab.json"), "vocab", 1, 1, {});
    EXPECT_EQ(std::string(body.begin(), body.end()), R"({"0":"a"})");
}

TEST_F(ModelHubEnvironmentTest, AHubFormsItsAddressesFromItsOwnRegistry) {
    testsupport::FakeModel("identity")
        .input("x", "float32", {1, 2})
        .output("y", "float32", {1, 2})
        .writeCompiled(repo.path(), "silero-vad-unified-256ms-v6.2.1");
    startHub();
    hub->addRepository("Mirror/vad", repo.path(), pinned);
    setEnvironment("REGISTRY_URL", "http://127.0.0.1:9"); // the standard hub would reach nothing
    const ModelHub mirrored(platform::files::FileSystem::standard(),
                            {.registry = {.baseURL = hub->baseUrl(),
                                          .repoOverrides = {{norvox::remotePath(Repo::vad), "Mirror/vad"}},
                                          .revisionOverrides = {{norvox::remotePath(Repo::vad), pinned}}}});
    norvox::ModelDownloadOptions download;
    download.hub = &mirrored;

    ModelHub::download(Repo::vad, models(), download);
    EXPECT_TRUE(fs::exists(models() / "silero-vad" / "silero-vad-unified-256ms-v6.2.1.mlmodelc" / "coremldata.bin"));
    // Both the listing and the file requests carry the mirror's name and the pinned revision
    // instead of main.
    EXPECT_FALSE(hub->requestsContaining("/api/models/Mirror/vad/tree/" + std::string(pinned)).empty());
    EXPECT_FALSE(hub->requestsContaining("/Mirror/vad/resolve/" + std::string(pinned) + "/").empty());
    EXPECT_TRUE(norvox::ModelRegistry::repoOverrides().empty());
    // A revision passed explicitly is used as given: the address has main although this hub pins
    // another one, while the base address and the repository name still come from its settings.
    EXPECT_EQ(mirrored.registry().resolveModel(norvox::remotePath(Repo::vad), "x.bin", "main").absoluteString(),
              hub->baseUrl() + "/Mirror/vad/resolve/main/x.bin");
}

TEST_F(ModelHubEnvironmentTest, RetryWaitsGoToTheHubsSleeperMeasuredOnItsClock) {
    writeRepoFile("vocab.json", R"({"0":"a"})");
    startHub();
    // The hub gets pointers to the sleeper and the clock, so both are declared before it and
    // outlive it.
    platform::RecordingSleeper own;
    const platform::dispatch::ManualClock clock; // its wall clock stands at Fri, 15 Jan 2027 08:00:00 GMT
    const ModelHub hubOfItsOwn(platform::files::FileSystem::standard(), {.sleeper = &own, .clock = &clock});
    // Two faults and a limit of three attempts: the third request gets the file.
    hub->scriptFile("vocab.json",
                    {FakeHub::Fault::withStatus(503, "", {{"Retry-After", "2"}}),
                     FakeHub::Fault::withStatus(429, "", {{"Retry-After", "Fri, 15 Jan 2027 08:00:05 GMT"}})});

    const auto body = hubOfItsOwn.fetchBytes(address("vocab.json"), "vocab", 3, 1, {});
    EXPECT_EQ(std::string(body.begin(), body.end()), R"({"0":"a"})");
    // The first wait is the 2 given in seconds. The second is the date minus the hub's clock,
    // 08:00:05 less 08:00:00, so 5 seconds; measured on the system clock it would come out
    // differently.
    EXPECT_EQ(own.durations(), (std::vector<std::chrono::nanoseconds>{2s, 5s}));
    EXPECT_TRUE(sleeper.durations().empty()); // the process sleeper of the standard hub
}
