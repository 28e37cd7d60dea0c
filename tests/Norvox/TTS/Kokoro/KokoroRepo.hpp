#pragma once

#include "Norvox/Hub/HubRegistry.hpp"
#include "Norvox/Hub/ModelHub.hpp"
#include "platform/core/FileSystem.hpp"
#include "platform/core/Sleeper.hpp"

#include <string>

namespace kokorotest {

// The hub id of the Kokoro repository the tests serve.
inline constexpr const char* kokoroRepo = "Norvale/kokoro-82m-coreml";

// Two hubs of a test's own over the standard file system, both forming their addresses on
// `baseUrl` with `repoOverrides` and recording their retry waits in `sleeper`: one online, one
// whose offline switch is on. No process-wide setting is read or changed.
struct TestHubs {
    TestHubs(const std::string& baseUrl, platform::Sleeper& sleeper,
             const norvox::HubRegistry::Overrides& repoOverrides = {})
        : online(platform::files::FileSystem::standard(), settings(baseUrl, sleeper, repoOverrides, false)),
          offline(platform::files::FileSystem::standard(), settings(baseUrl, sleeper, repoOverrides, true)) {}

    // The settings of such a hub, for one over another file system.
    static norvox::ModelHub::Settings settings(const std::string& baseUrl, platform::Sleeper& sleeper,
                                               const norvox::HubRegistry::Overrides& repoOverrides = {},
                                               bool offline = false) {
        return {.registry = {.baseURL = baseUrl, .repoOverrides = repoOverrides},
                .offline = offline,
                .session = nullptr,
                .sleeper = &sleeper,
                .clock = nullptr};
    }

    norvox::ModelHub online;
    norvox::ModelHub offline;
};

} // namespace kokorotest
