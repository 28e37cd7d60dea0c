/*
 * Chooses between two key stores by the status the preferred one returns. Reading falls through on
 * two statuses, adding on just one.
 */
#include "platform/keystore/FallbackKeyStore.hpp"

namespace platform::keystore {

KeyStore::ReadResult FallbackKeyStore::read(const std::string& service, const std::string& account) {
    ReadResult preferred = preferred_->read(service, account);
    if (preferred.status != KeyStoreStatus::itemNotFound && preferred.status != KeyStoreStatus::notAvailable) {
        return preferred;
    }
    return fallback_->read(service, account);
}

int FallbackKeyStore::add(const KeyItem& item) {
    int status = preferred_->add(item);
    // A duplicateItem or a locked store is returned as is, so no second copy of the key lands in
    // the fallback.
    return status == KeyStoreStatus::notAvailable ? fallback_->add(item) : status;
}

std::optional<std::filesystem::path> FallbackKeyStore::fileOf(const std::string& service,
                                                              const std::string& account) const {
    if (auto file = preferred_->fileOf(service, account)) return file;
    return fallback_->fileOf(service, account);
}

} // namespace platform::keystore
