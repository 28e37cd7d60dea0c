#pragma once

#include "platform/keystore/KeyStore.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace platform::keystore {

// An in-memory key store for tests: holds items, counts calls and answers scripted statuses
// instead of the real outcome when told to. Thread-safe.
class MemoryKeyStore : public KeyStore {
public:
    ReadResult read(const std::string& service, const std::string& account) override;
    int add(const KeyItem& item) override;

    // Puts an item in place directly, with any data length.
    void put(const std::string& service, const std::string& account, std::vector<std::uint8_t> data);
    std::optional<KeyItem> item(const std::string& service, const std::string& account) const;

    // Every later read (add) answers this status and changes nothing; nullopt restores the real outcome.
    void scriptRead(std::optional<int> status);
    void scriptAdd(std::optional<int> status);

    int readCount() const;
    int addCount() const;

private:
    using Key = std::pair<std::string, std::string>;
    mutable std::mutex mutex_;
    std::map<Key, KeyItem> items_;
    std::optional<int> readStatus_;
    std::optional<int> addStatus_;
    int reads_ = 0;
    int adds_ = 0;
};

} // namespace platform::keystore
