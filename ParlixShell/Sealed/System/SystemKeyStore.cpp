#include "ParlixShell/Sealed/System/SystemKeyStore.hpp"

#include "ParlixShell/Sealed/StorageIdentity.hpp"
#include "platform/core/Paths.hpp"
#include "platform/keystore/CreationLockedKeyStore.hpp"
#include "platform/keystore/FallbackKeyStore.hpp"
#include "platform/keystore/FileKeyStore.hpp"
#include "platform/keystore/SecretServiceKeyStore.hpp"

namespace parlix {

std::filesystem::path SystemKeyStore::fileFolder() {
    // Named like the data root but apart from it, so a copy of the archive does not carry its key.
    return platform::paths::applicationSupportDirectory() / "pro.tovrek.parlix.keys";
}

std::filesystem::path SystemKeyStore::creationLock() {
    const auto root = StorageIdentity::root();
    return root.parent_path() / ("." + root.filename().string() + ".lock");
}

std::shared_ptr<platform::keystore::KeyStore> SystemKeyStore::make() {
    // Two first starts at once must not each store a key: creation runs under the lock file.
    return std::make_shared<platform::keystore::CreationLockedKeyStore>(
        std::make_shared<platform::keystore::FallbackKeyStore>(
            std::make_shared<platform::keystore::SecretServiceKeyStore>(),
            std::make_shared<platform::keystore::FileKeyStore>(fileFolder())),
        creationLock());
}

} // namespace parlix
