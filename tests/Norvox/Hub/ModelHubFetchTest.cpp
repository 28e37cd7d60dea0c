#include "Norvox/Hub/HFClient.hpp"
#include "Norvox/Hub/ModelHub.hpp"

#include "Norvox/Hub/DownloadError.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"

using namespace std::chrono_literals;
using norvox::DownloadError;
using norvox::ModelHub;
using testsupport::FakeHub;

namespace {

class ModelHubFetchTest : public hubtest::HubTest {
protected:
    platform::net::Url address(const std::string& path) { return *platform::net::Url::parse(resolveAddress(path)); }

    DownloadError fetchError(const std::string& path, int attempts) {
        return hubtest::downloadErrorOf([&] { ModelHub::fetchFile(address(path), "the vocabulary", attempts, 1); },
                                        "the fetch");
    }
};

} // namespace

TEST_F(ModelHubFetchTest, FetchFileRetriesTransientFailuresOnly) {
    writeRepoFile("vocab.json", R"({"0":"a"})");
    startHub();
    hub->scriptFile("vocab.json", {FakeHub::Fault::withStatus(503, "", {{"Retry-After", "2"}})});
    auto body = ModelHub::fetchFile(address("vocab.json"), "the vocabulary", 4, 1);
    EXPECT_EQ(std::string(body.begin(), body.end()), R"({"0":"a"})");
    EXPECT_EQ(sleeper.durations(), std::vector<std::chrono::nanoseconds>{2s});
    EXPECT_TRUE(
        log.contains("Download attempt 1 for the vocabulary failed: Hugging Face rate limit encountered: Rate "
                     "limited while fetching the vocabulary (HTTP 503). Retrying in 2.0s (server Retry-After)."));

    auto missing = fetchError("absent.json", 4);
    EXPECT_EQ(missing.errorCase(), DownloadError::Case::downloadFailed);
    EXPECT_EQ(missing.path(), "the vocabulary");
    EXPECT_EQ(sleeper.durations().size(), 1u);

    FakeHub::Fault page;
    page.content = "<!doctype html><html>busy</html>";
    hub->scriptFile("vocab.json", {page, page, page});
    auto html = fetchError("vocab.json", 3);
    EXPECT_EQ(html.reason(), "response body begins with HTML markup");
    EXPECT_EQ(hub->requestsContaining("vocab.json").size(), 5u);

    FakeHub::Fault empty;
    empty.content = "";
    hub->scriptFile("vocab.json", {empty});
    EXPECT_EQ(fetchError("vocab.json", 1).reason(), "empty file");
}

TEST_F(ModelHubFetchTest, FetchWithAuthHandsBackAnyAnswer) {
    startHub();
    auto result = ModelHub::fetchWithAuth(address("absent.json"));
    EXPECT_EQ(result.response.statusCode(), 404);
    EXPECT_FALSE(result.body.empty());
    EXPECT_FALSE(hub->requests().back().header("Authorization"));

    setEnvironment("HF_TOKEN", "");
    ModelHub::fetchWithAuth(address("absent.json"));
    EXPECT_EQ(hub->requests().back().header("Authorization"), "Bearer ");
}

TEST_F(ModelHubFetchTest, OfflineModeBlocksBothFetchesBeforeAnyRequest) {
    startHub();
    try {
        offlineHub.fetchBytes(address("vocab.json"), "the vocabulary", 4, 1, {});
        FAIL();
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.operation(), "fetchFile(the vocabulary)");
    }
    try {
        offlineHub.fetchAuthorized(address("vocab.json"), {});
        FAIL();
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.operation(), "fetchWithAuth(" + resolveAddress("vocab.json") + ")");
    }
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_EQ(&ModelHub::session(), &norvox::HFClient::session());
}
