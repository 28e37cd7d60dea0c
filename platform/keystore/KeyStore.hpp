#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::keystore {

// Status codes of key-store calls, after the system keychain's: 0 is success, itemNotFound
// means the store answered and holds no such item, and every other value is a refusal.
// Backends never report a refusal (a locked or absent store) as itemNotFound.
namespace KeyStoreStatus {
inline constexpr int success = 0;
inline constexpr int itemNotFound = -25300;
inline constexpr int duplicateItem = -25299;
inline constexpr int notAvailable = -25291;          // no store is reachable
inline constexpr int interactionNotAllowed = -25308; // the store or item is locked
inline constexpr int authFailed = -25293;            // the user refused to unlock
inline constexpr int io = -36;                       // the store could not be read or written
} // namespace KeyStoreStatus

// The attributes of a new generic-password item.
struct KeyItem {
    std::string service;                    // first half of the item's identity
    std::string account;                    // second half of the item's identity
    std::string label;                      // the name a key manager shows
    std::vector<std::uint8_t> data;         // the secret
    bool whenUnlockedThisDeviceOnly = true; // readable only while the store is unlocked, never exported
    bool synchronizable = false;            // kept off any synchronised store
};

// A store of generic-password items addressed by service and account: the system keychain's
// place. Implementations are safe to call from any thread.
class KeyStore {
public:
    struct ReadResult {
        int status = KeyStoreStatus::itemNotFound;
        std::optional<std::vector<std::uint8_t>> data; // present only with status success
        // For a refusal, which check failed and for which path, when the store can say (for a log line).
        std::string reason;
    };

    virtual ~KeyStore() = default;

    // The item's data, or the status that explains why there is none.
    virtual ReadResult read(const std::string& service, const std::string& account) = 0;
    // Adds a new item; an existing item with the same service and account is left alone
    // (duplicateItem).
    virtual int add(const KeyItem& item) = 0;
    // The file that holds the item, when this store keeps it in a file and the file exists;
    // none for a store that keeps its items elsewhere. For telling the user where a key went.
    virtual std::optional<std::filesystem::path> fileOf(const std::string& /*service*/,
                                                        const std::string& /*account*/) const {
        return std::nullopt;
    }
};

} // namespace platform::keystore
