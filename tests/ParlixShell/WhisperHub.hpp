#pragma once

#include "Norvox/Hub/ModelRegistry.hpp"
#include "Norvox/Hub/RetryPolicy.hpp"
#include "platform/core/Environment.hpp"
#include "platform/core/Sleeper.hpp"
#include "tests/support/FakeHub.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The public repository of whisper model files, stood in for by a loopback hub: the hub serves
// `folder` as "ggerganov/whisper.cpp", the speech package's hub address points at it, no access
// token is sent and the hub's retry waits return at once. offline() points the address at a
// loopback port nothing listens on instead.
class WhisperHub {
public:
    // `folder` lies in the test's HOME; it is created.
    explicit WhisperHub(std::filesystem::path folder, FakeHub::Options options = {});
    WhisperHub(const WhisperHub&) = delete;
    WhisperHub& operator=(const WhisperHub&) = delete;

    // Puts a file at the repository root.
    void add(const std::string& name, std::string_view bytes) const;
    // From now on the hub cannot be reached.
    void offline();

    FakeHub hub;
    platform::RecordingSleeper sleeper;

private:
    std::filesystem::path folder_;
    norvox::ModelRegistry::ScopedSettings registrySettings_; // what a test assigns ends with the hub
    norvox::RetryPolicy::SleeperOverride sleeperOverride_{sleeper};
    std::vector<std::unique_ptr<platform::Environment::ScopedOverride>> environment_;
};

} // namespace testsupport
