#pragma once

#include "Norvox/Hub/Repo.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace offlinetest {

// The description of what `run` throws as `Error`, or "no error".
template <class Error = std::exception> std::string failureOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const Error& error) {
        return error.what();
    }
    return "no error";
}

// A fake hub serving the repository folder `repo` as one of the package's repositories, and the
// local cache folder of that repository under the temporary HOME.
class OfflineHubTest : public hubtest::HubTest {
protected:
    void serve(norvox::Repo served) {
        served_ = served;
        serveRepository(served, repo.path());
    }
    std::filesystem::path cacheFolder() const {
        return home.dataHome() / "Norvox/Models" / norvox::folderName(served_);
    }

private:
    norvox::Repo served_ = norvox::Repo::canary1bV2;
};

} // namespace offlinetest
