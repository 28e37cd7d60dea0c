#pragma once

#include "platform/keystore/KeyStore.hpp"

namespace platform::keystore {

// Items in the desktop's Secret Service (through libsecret), with the string attributes
// "service" and "account", stored in the default collection. A locked collection is unlocked
// through the service's own prompt; when it stays locked the call answers
// interactionNotAllowed. No reachable service is notAvailable; "not found" is answered only
// when the service searched and found nothing. Calls block; safe from any thread.
class SecretServiceKeyStore : public KeyStore {
public:
    ReadResult read(const std::string& service, const std::string& account) override;
    int add(const KeyItem& item) override;
};

} // namespace platform::keystore
