#include "Norvox/Hub/ModelRegistry.hpp"

#include "platform/core/Environment.hpp"
#include "tests/support/LogCapture.hpp"

#include <gtest/gtest.h>

using norvox::ModelRegistry;
using platform::Environment;
namespace Key = platform::net::ProxyKey;

namespace {

class ModelRegistryTest : public ::testing::Test {
protected:
    ModelRegistry::ScopedSettings settings; // the base and overrides a test sets end with it
    Environment::ScopedOverride registry{"REGISTRY_URL", std::nullopt};
    Environment::ScopedOverride model{"MODEL_REGISTRY_URL", std::nullopt};
    Environment::ScopedOverride https{"https_proxy", std::nullopt};
    Environment::ScopedOverride http{"http_proxy", std::nullopt};
};

} // namespace

TEST_F(ModelRegistryTest, TheBaseComesFromCodeThenTheEnvironmentThenTheDefault) {
    EXPECT_EQ(ModelRegistry::baseURL(), NORVOX_TEST_DEFAULT_REGISTRY_URL);
    {
        Environment::ScopedOverride second("MODEL_REGISTRY_URL", "http://second");
        EXPECT_EQ(ModelRegistry::baseURL(), "http://second");
        Environment::ScopedOverride first("REGISTRY_URL", "");
        EXPECT_EQ(ModelRegistry::baseURL(), "");
    }
    Environment::ScopedOverride first("REGISTRY_URL", "http://first");
    ModelRegistry::setBaseURL("https://mirror.example/");
    EXPECT_EQ(ModelRegistry::baseURL(), "https://mirror.example/");
    EXPECT_EQ(ModelRegistry::resolveModel("org/m", "a.bin", "main").absoluteString(),
              "https://mirror.example//org/m/resolve/main/a.bin");
}

TEST_F(ModelRegistryTest, TheLongestMatchingOverrideWins) {
    ModelRegistry::setRepoOverrides({{"org", "mirror"}, {"org/model", "other/model2"}});
    EXPECT_EQ(ModelRegistry::mapRepoPath("org/model/sub"), "other/model2/sub");
    EXPECT_EQ(ModelRegistry::mapRepoPath("org/model"), "other/model2");
    EXPECT_EQ(ModelRegistry::mapRepoPath("org/model-x"), "mirror/model-x");
    EXPECT_EQ(ModelRegistry::mapRepoPath("org2/model"), "org2/model");

    ModelRegistry::setRevisionOverrides({{"org", "abc"}, {"org/pinned", "def"}});
    EXPECT_EQ(ModelRegistry::mapRevision("org/any", "main"), "abc");
    EXPECT_EQ(ModelRegistry::mapRevision("org/pinned", "main"), "def");
    EXPECT_EQ(ModelRegistry::mapRevision("orgx/any", "main"), "main");
}

TEST_F(ModelRegistryTest, AScopeRestoresWhatItReplacedWhateverWasAssignedMeanwhile) {
    ModelRegistry::setBaseURL("http://outer");
    ModelRegistry::setRepoOverrides({{"org", "mirror"}});
    {
        const ModelRegistry::ScopedSettings pinned({.revisionOverrides = {{"org", "abc"}}});
        EXPECT_EQ(ModelRegistry::baseURL(), NORVOX_TEST_DEFAULT_REGISTRY_URL);
        EXPECT_EQ(ModelRegistry::mapRepoPath("org/m"), "org/m");
        EXPECT_EQ(ModelRegistry::mapRevision("org/m", "main"), "abc");
        {
            const ModelRegistry::ScopedSettings inner({.baseURL = "http://inner"});
            ModelRegistry::setRepoOverrides({{"org", "elsewhere"}});
            EXPECT_EQ(ModelRegistry::baseURL(), "http://inner");
            EXPECT_EQ(ModelRegistry::mapRevision("org/m", "main"), "main");
        }
        EXPECT_EQ(ModelRegistry::mapRepoPath("org/m"), "org/m");
        EXPECT_EQ(ModelRegistry::mapRevision("org/m", "main"), "abc");
    }
    EXPECT_EQ(ModelRegistry::baseURL(), "http://outer");
    EXPECT_EQ(ModelRegistry::mapRepoPath("org/m"), "mirror/m");
    EXPECT_EQ(ModelRegistry::mapRevision("org/m", "main"), "main");
}

TEST_F(ModelRegistryTest, AddressesAreJoinedAsTextAndRefusedWhenTheyDoNotParse) {
    ModelRegistry::setBaseURL("http://hub");
    ModelRegistry::setRepoOverrides({{"org/m", "mirror/m"}});
    EXPECT_EQ(ModelRegistry::apiModels("org/m", "tree/main/sub?x=1").absoluteString(),
              "http://hub/api/models/mirror/m/tree/main/sub?x=1");
    EXPECT_EQ(ModelRegistry::apiDatasets("org/m", "tree/main").absoluteString(),
              "http://hub/api/datasets/org/m/tree/main");
    EXPECT_EQ(ModelRegistry::resolveDataset("org/m", "f.json", "v1").absoluteString(),
              "http://hub/datasets/org/m/resolve/v1/f.json");
    EXPECT_EQ(ModelRegistry::resolveDatasetBase("d", "r"), "http://hub/datasets/d/resolve/r");
    try {
        ModelRegistry::resolveModel("org/m", "a b.bin", "main");
        FAIL();
    } catch (const ModelRegistry::Error& error) {
        EXPECT_STREQ(error.what(), "Invalid URL construction: http://hub/mirror/m/resolve/main/a b.bin");
    }
}

TEST_F(ModelRegistryTest, ProxiesNeedAHostAndAPortAndNeverLogCredentials) {
    EXPECT_FALSE(ModelRegistry::configureProxySettings());

    testsupport::LogCapture log;
    Environment::ScopedOverride secure("https_proxy", "http://user:secret@proxy.example");
    Environment::ScopedOverride plain("http_proxy", "http://proxy.example:3128");
    auto dictionary = ModelRegistry::configureProxySettings();
    ASSERT_TRUE(dictionary);
    EXPECT_EQ(*dictionary,
              (platform::net::ConnectionProxyDictionary{
                  {Key::httpEnable, true}, {Key::httpProxy, std::string("proxy.example")}, {Key::httpPort, 3128L}}));
    EXPECT_TRUE(log.contains("Invalid HTTPS proxy URL: http://proxy.example"));
    EXPECT_TRUE(log.contains("Configured HTTP proxy: proxy.example:3128"));
    for (const auto& entry : log.entries())
        EXPECT_EQ(entry.message.find("secret"), std::string::npos) << entry.message;
}
