/*
 * Loads the Chatterbox assets from a cache folder that each test first fills and then damages in
 * one way, with a local fake hub standing in for the download server. Two kinds of evidence are
 * combined: the log tells which path the loader took, and the hub's recorded requests tell what it
 * really fetched. Together the tests cover a complete cache, a missing file, damaged tables or
 * tokenizer, offline use and a failed download. The cache lies under the temporary HOME, so a load
 * without options reads the same folder that the helpers change.
 */
#include "Norvox/TTS/Chatterbox/ChatterboxModels.hpp"
#include "Norvox/Foundation/AssetDownloader.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxError.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/ChatterboxFixtures.hpp"
#include "tests/support/Failures.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using norvox::ChatterboxError;
using norvox::ChatterboxModels;
using testsupport::failureOf;
namespace fs = std::filesystem;
namespace fixtures = testsupport::chatterbox;

namespace {

// Serves both as the name the fake hub answers to and as the key of the override in the mirror
// test, so the two must stay equal.
constexpr const char* remote = "Norvale/chatterbox-multilingual-coreml";

class ChatterboxModelsTest : public hubtest::HubTest {
protected:
    void SetUp() override {
        // The hub is started before a repository is added to it. Tests may still change the files
        // in the repository folder later, and the damaged tokenizer test relies on that.
        fixtures::writeRepository(repo.path());
        startHub();
        hub->addRepository(remote, repo.path());
    }
    // This parent folder is what the loader takes as its directory option; it appends the model's
    // own folder name itself.
    fs::path cacheRoot() const { return home.path() / ".cache" / "norvox" / "Models"; }
    fs::path repoDir() const { return cacheRoot() / "chatterbox-multilingual"; }
    // The repository, copied whole into the cache.
    void fillCache() const {
        // The copy creates only the last folder level, so the parents must exist first. Without an
        // overwrite option it also fails on files already present, so call this once per test.
        fs::create_directories(cacheRoot());
        fs::copy(repo.path(), repoDir(), fs::copy_options::recursive);
    }
    // The file stays in place but is cut short, so a check for presence alone passes and the
    // damage shows only when the file is read.
    void truncate(const fs::path& file, std::uintmax_t size) const { fs::resize_file(file, size); }
    // Counts over the whole test. One full fetch of the auxiliary files adds three: two tables
    // files and one tokenizer file.
    std::size_t auxRequests() const {
        return hub->requestsContaining("/resolve/main/tables/").size() +
               hub->requestsContaining("/resolve/main/tokenizer/").size();
    }
    void writeBadTokenizer(const fs::path& folder) const {
        auto json = fixtures::tokenizerJson();
        // Replaces exactly the seven characters of the entry that gives "." the id 30. The text
        // table has 2454 rows, so 2453 is the last valid id and 2454 is the first one outside. If
        // the fixture no longer held this entry, the replace would throw instead of leaving a good
        // tokenizer.
        json.replace(json.find("\".\": 30"), 7, "\".\": 2454");
        platform::files::writeAtomically(folder / "tokenizer/grapheme_mtl_merged_expanded_v1.json", json);
    }
};

} // namespace

TEST_F(ChatterboxModelsTest, ACompleteCacheLoadsWithoutARequest) {
    fillCache();
    const auto models = ChatterboxModels::load();
    EXPECT_TRUE(log.contains("Chatterbox assets found in cache at " + repoDir().string()));
    // An empty request list proves that a complete cache is enough, without even a listing or
    // freshness check.
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_EQ(models.repoDir, repoDir());
    EXPECT_EQ(models.tables->speechEmb.rows, 8194);
    EXPECT_EQ(models.voice->condEmb.rows, 34);
    EXPECT_EQ(models.tokenizer->encode("Hi there", "en").size(), 4u);
    EXPECT_EQ(models.prefill->configuration().computeUnits(), platform::coreml::MLComputeUnits::cpuAndGPU);
    EXPECT_TRUE(models.vocoder);
}

TEST_F(ChatterboxModelsTest, AMissingFileRunsTheHubAndFetchesAuxFilesThroughTheRegistryOverride) {
    // The override belongs to a hub of the test's own; the standard one is sent nowhere.
    const norvox::ModelHub mirrored(
        platform::files::FileSystem::standard(),
        {.registry = {.baseURL = hub->baseUrl(), .repoOverrides = {{remote, "Mirror/chatterbox"}}},
         .sleeper = &sleeper});
    // Nothing is served at this address, so a fetch that followed the environment instead of the
    // hub passed in would fail rather than go unnoticed.
    setEnvironment("REGISTRY_URL", "http://127.0.0.1:9");
    hub->addRepository("Mirror/chatterbox", repo.path());
    fillCache();
    fs::remove(repoDir() / "tables/voice-default.safetensors");
    const auto models = ChatterboxModels::load({.directory = cacheRoot(), .progressHandler = {}, .hub = &mirrored});
    EXPECT_TRUE(log.contains("Downloading Chatterbox Multilingual CoreML assets from HuggingFace\u2026"));
    // The missing file must be asked for once under the mirror's name, and the next check makes
    // sure that nothing was asked for under the original one.
    EXPECT_EQ(hub->requestsContaining("/Mirror/chatterbox/resolve/main/tables/voice-default.safetensors").size(), 1u);
    EXPECT_TRUE(hub->requestsContaining("/" + std::string(remote) + "/").empty());
    EXPECT_EQ(models.voice->promptTokens.size(), 3u);
}

TEST_F(ChatterboxModelsTest, DamagedAuxFilesAreFetchedAgainOnce) {
    fillCache();
    truncate(repoDir() / "tables/tables.safetensors", 100);
    const auto models = ChatterboxModels::load();
    EXPECT_EQ(log.messagesContaining("Aux assets failed to load (").size(), 1u);
    // One damaged file causes all three auxiliary files to be fetched again, not just the broken
    // one.
    EXPECT_EQ(auxRequests(), 3u);
    EXPECT_EQ(models.tables->textEmb.rows, 2454);

    // A tokenizer id beyond the text table: one fetch, then the load fails as the hub's copy is damaged too.
    log.clear();
    // Both copies have to be bad: the cached one makes the first load fail, and the hub's one
    // makes the fetched replacement fail in the same way.
    writeBadTokenizer(repo.path());
    writeBadTokenizer(repoDir());
    EXPECT_EQ(failureOf<ChatterboxError>([&] { ChatterboxModels::load(); }),
              "Chatterbox asset is malformed: tokenizer vocab id 2454 for '.' outside 0..<2454");
    EXPECT_EQ(log.messagesContaining("); re-fetching").size(), 1u);
    // Three requests from the first half plus three from this one. The log was cleared but the
    // hub's record was not, and a second retry would have made it nine.
    EXPECT_EQ(auxRequests(), 6u);
}

TEST_F(ChatterboxModelsTest, OfflineDamageIsReportedAndKept) {
    fillCache();
    truncate(repoDir() / "tables/tables.safetensors", 100);
    const auto error = testsupport::thrown<ChatterboxError>([&] {
        ChatterboxModels::load({.directory = std::nullopt,
                                .progressHandler = {},
                                .cancellation = platform::CancellationToken::none(),
                                .hub = &offlineHub});
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), ChatterboxError::Case::malformedAsset);
    EXPECT_EQ(log.messagesContaining("Offline mode: aux assets failed to load and re-fetch blocked. ").size(), 1u);
    // The size is still the 100 bytes set above, so the damaged file was neither deleted nor
    // replaced while no new copy could be had.
    EXPECT_EQ(fs::file_size(repoDir() / "tables/tables.safetensors"), 100u);
    EXPECT_TRUE(hub->requests().empty());
}

TEST_F(ChatterboxModelsTest, AnAuxFetchAnsweredWithAnErrorWritesNothing) {
    fillCache();
    fs::remove(repoDir() / "tables/tables.safetensors");
    // Only this file is answered with 404; the rest of the repository is served as usual.
    hub->scriptFile("tables/tables.safetensors", {testsupport::FakeHub::Fault::withStatus(404)});
    EXPECT_EQ(failureOf<norvox::AssetDownloader::Error>([&] { ChatterboxModels::load(); }),
              "Unexpected response (status 404) while downloading chatterbox tables/tables.safetensors");
    // The failed answer must not leave a file under the final name, since a later load would take
    // it for a cached asset.
    EXPECT_FALSE(fs::exists(repoDir() / "tables/tables.safetensors"));
}
