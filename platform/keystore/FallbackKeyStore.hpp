#pragma once

#include "platform/keystore/KeyStore.hpp"

#include <memory>

namespace platform::keystore {

// A preferred store with a second one for when the first is not running at all.
// Read: the preferred store's item; when it holds none, or is not available, the fallback's
// answer (so an item stored while the preferred store was absent is still found). Every other
// refusal of the preferred store (locked, denied) is answered as is and never turned into
// "not found" by the fallback. Add: into the preferred store, or into the fallback only when the preferred
// one is not available. Thread-safe when both stores are.
class FallbackKeyStore : public KeyStore {
public:
    FallbackKeyStore(std::shared_ptr<KeyStore> preferred, std::shared_ptr<KeyStore> fallback)
        : preferred_(std::move(preferred)), fallback_(std::move(fallback)) {}

    ReadResult read(const std::string& service, const std::string& account) override;
    int add(const KeyItem& item) override;
    // The preferred store's file of the item, else the fallback's.
    std::optional<std::filesystem::path> fileOf(const std::string& service, const std::string& account) const override;

private:
    std::shared_ptr<KeyStore> preferred_;
    std::shared_ptr<KeyStore> fallback_;
};

} // namespace platform::keystore
