#pragma once

#include "Norvox/Hub/Repo.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"

#include <filesystem>
#include <memory>

namespace offlinetest {

// A fake hub serving the repository folder `repo` as one of the package's repositories, and the
// local cache folder of that repository under the temporary HOME.
class OfflineHubTest : public hubtest::HubTest {
protected:
    void serve(norvox::Repo served) {
        served_ = served;
        hub = std::make_unique<testsupport::FakeHub>();
        hub->addRepository(norvox::remotePath(served), repo.path());
        setEnvironment("REGISTRY_URL", hub->baseUrl());
    }
    std::filesystem::path cacheFolder() const {
        return home.dataHome() / "Norvox/Models" / norvox::folderName(served_);
    }

private:
    norvox::Repo served_ = norvox::Repo::canary1bV2;
};

} // namespace offlinetest
