#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform::auth {

// Checks a user's password through PAM. Blocking (a failed attempt may be delayed by the
// service's policy); safe from any thread, one check per call.
class PamPasswordCheck {
public:
    struct Options {
        std::string service = "login";           // the PAM service whose "auth" stack decides
        std::filesystem::path configFolder = {}; // where service files are read; empty: the system's
    };

    explicit PamPasswordCheck(Options options) : options_(std::move(options)) {}

    // The name of the user running this process, or nothing when the system does not know it.
    static std::optional<std::string> currentUser();

    // Nothing when PAM can be started for `user` with the service; else why not.
    std::optional<std::string> unavailableReason(const std::string& user) const;
    // Nothing when `password` is accepted for `user` and the account is usable; else why not.
    std::optional<std::string> verify(const std::string& user, const std::string& password) const;

private:
    Options options_;
};

} // namespace platform::auth
