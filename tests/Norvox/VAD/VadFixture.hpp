#pragma once

#include "Norvox/Hub/Repo.hpp"
#include "Norvox/VAD/VadManager.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/Norvox/Hub/HubFixture.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TempHome.hpp"
#include "tests/support/VadFakes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace vadtest {

// A temporary HOME, a folder for fake bundles and the log captured.
class VadTest : public ::testing::Test {
protected:
    // A detector over a fake Silero model.
    std::unique_ptr<norvox::VadManager> detector(const testsupport::vad::SileroSpec& spec = {},
                                                 norvox::VadConfig config = norvox::VadConfig::defaultValue()) {
        return std::make_unique<norvox::VadManager>(
            config, platform::coreml::MLModel::load(testsupport::vad::writeSileroModel(bundles.path(), spec)));
    }

    testsupport::TempHome home;
    testsupport::TempDir bundles;
    testsupport::LogCapture log;
};

// A fake hub serving the repository folder `repo` as one of the package's repositories.
class VadHubTest : public hubtest::HubTest {
protected:
    void serve(norvox::Repo served) {
        hub = std::make_unique<testsupport::FakeHub>();
        hub->addRepository(norvox::remotePath(served), repo.path());
        setEnvironment("REGISTRY_URL", hub->baseUrl());
    }
};

// Results that carry only these probabilities, one per chunk.
inline std::vector<norvox::VadResult> resultsOf(const std::vector<float>& probabilities) {
    std::vector<norvox::VadResult> results;
    results.reserve(probabilities.size());
    for (const auto p : probabilities)
        results.push_back({p, p >= 0.85f, 0, norvox::VadState::initial()});
    return results;
}

// `count` copies of `value`, then the rest.
inline std::vector<float> runOf(std::size_t count, float value, std::vector<float> rest = {}) {
    std::vector<float> values(count, value);
    values.insert(values.end(), rest.begin(), rest.end());
    return values;
}

} // namespace vadtest
