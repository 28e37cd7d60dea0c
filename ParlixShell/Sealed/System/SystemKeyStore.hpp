#pragma once

#include <filesystem>
#include <memory>

namespace platform::keystore {
class KeyStore;
}

namespace parlix {

// The key store the application keeps its master key in on this system: the desktop's Secret
// Service, and a folder of 0600 key files beside the data root (never inside it) for sessions
// where no Secret Service runs. Start-up hands it to the application's Secrets.
class SystemKeyStore {
public:
    SystemKeyStore() = delete;

    static std::shared_ptr<platform::keystore::KeyStore> make();
    // The fallback's folder: the per-user data folder + "pro.tovrek.parlix.keys".
    static std::filesystem::path fileFolder();
    // The lock file key creation runs under, beside the data root: ".<data root name>.lock".
    static std::filesystem::path creationLock();
};

} // namespace parlix
