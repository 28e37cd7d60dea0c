#include "ParlixShell/Sealed/System/SystemKeyStore.hpp"

#include "platform/core/Paths.hpp"
#include "platform/keystore/FallbackKeyStore.hpp"
#include "platform/keystore/FileKeyStore.hpp"
#include "platform/keystore/SecretServiceKeyStore.hpp"

namespace parlix {

std::filesystem::path SystemKeyStore::fileFolder() {
    // Named like the data root but apart from it, so a copy of the archive does not carry its key.
    return platform::paths::applicationSupportDirectory() / "pro.tovrek.parlix.keys";
}

std::shared_ptr<platform::keystore::KeyStore> SystemKeyStore::make() {
    return std::make_shared<platform::keystore::FallbackKeyStore>(
        std::make_shared<platform::keystore::SecretServiceKeyStore>(),
        std::make_shared<platform::keystore::FileKeyStore>(fileFolder()));
}

} // namespace parlix
