#pragma once

#include "Norvox/Hub/DownloadError.hpp"
#include "Norvox/Hub/HFClient.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "Norvox/Hub/ModelRegistry.hpp"
#include "Norvox/Hub/ModelSetLoadOptions.hpp"
#include "Norvox/Hub/Repo.hpp"
#include "Norvox/Hub/RetryPolicy.hpp"
#include "platform/core/Environment.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Sleeper.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/FakeHub.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hubtest {

inline constexpr const char* repoPath = "Norvale/test-repo";
// A commit id for a repository or a cache to be pinned to.
inline constexpr const char* pinned = "0123456789abcdef0123456789abcdef01234567";

// A fake hub serving a temporary repository folder, with REGISTRY_URL pointing at it, the
// token variables hidden, retry waits recorded instead of slept and the log captured.
class HubTest : public ::testing::Test {
protected:
    HubTest() {
        for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN", "REGISTRY_URL"}) {
            env_.push_back(std::make_unique<platform::Environment::ScopedOverride>(name, std::nullopt));
        }
    }

    void startHub(testsupport::FakeHub::Options options = {}) {
        hub = std::make_unique<testsupport::FakeHub>(std::move(options));
        hub->addRepository(repoPath, repo.path());
        setEnvironment("REGISTRY_URL", hub->baseUrl());
    }

    // A fake hub that only hubs of the test's own ask: the standard hub's address is a closed
    // port, so a request that does not go through the test's hub fails.
    void startOwnHub(testsupport::FakeHub::Options options = {}) {
        hub = std::make_unique<testsupport::FakeHub>(std::move(options));
        hub->addRepository(repoPath, repo.path());
        setEnvironment("REGISTRY_URL", "http://127.0.0.1:9");
    }

    // A fake hub serving `folder` as the package's repository `served` at its revision.
    void serveRepository(norvox::Repo served, const std::filesystem::path& folder) {
        hub = std::make_unique<testsupport::FakeHub>();
        hub->addRepository(norvox::remotePath(served), folder, norvox::revision(served));
        setEnvironment("REGISTRY_URL", hub->baseUrl());
    }

    void setEnvironment(const std::string& name, std::optional<std::string> value) {
        env_.push_back(std::make_unique<platform::Environment::ScopedOverride>(name, std::move(value)));
    }

    void writeRepoFile(const std::string& path, std::string_view content) {
        auto file = repo.path() / path;
        std::filesystem::create_directories(file.parent_path());
        platform::files::writeAtomically(file, content);
    }

    std::string resolveAddress(const std::string& path) const {
        return hub->baseUrl() + "/" + repoPath + "/resolve/main/" + path;
    }

    norvox::ModelRegistry::ScopedSettings registrySettings; // the overrides a test sets end with it
    testsupport::TempHome home;
    testsupport::TempDir repo;
    testsupport::TempDir local;
    platform::RecordingSleeper sleeper;
    norvox::RetryPolicy::SleeperOverride sleeperOverride{sleeper};
    // A hub of the test's own whose offline switch is on.
    const norvox::ModelHub offlineHub{platform::files::FileSystem::standard(), {.offline = true}};
    // Model-set options that fetch through it.
    const norvox::ModelSetLoadOptions offlineSet{
        .progressHandler = {}, .cancellation = platform::CancellationToken::none(), .hub = &offlineHub};
    testsupport::LogCapture log;
    std::unique_ptr<testsupport::FakeHub> hub;

private:
    std::vector<std::unique_ptr<platform::Environment::ScopedOverride>> env_;
};

// The DownloadError of `action`, which must fail with one; when it does not, the test fails
// (naming `what`) and an error no test expects stands in.
inline norvox::DownloadError downloadErrorOf(const std::function<void()>& action, const std::string& what) {
    if (auto error = testsupport::thrown<norvox::DownloadError>(action)) return *error;
    ADD_FAILURE() << what << " did not fail";
    return norvox::DownloadError::invalidResponse();
}

// A text of `size` bytes that never looks like markup.
inline std::string payload(std::size_t size, char seed = 'a') {
    std::string text(size, ' ');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>(seed + i % 23);
    return text;
}

} // namespace hubtest
