#pragma once

#include "platform/core/LocalizedError.hpp"
#include "platform/core/Uuid.hpp"
#include "platform/crypto/Bytes.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace platform::crypto {
class SymmetricKey;
}
namespace platform::keystore {
class KeyStore;
}

namespace parlix {

// Sealed envelopes ("PXV1"): a payload encrypted and authenticated with AES-256-GCM under a key
// derived per purpose from one master key kept in the key store. The clear header names the
// purpose, the record's UUID and a mark of the master key, and is authenticated with the box,
// so an envelope moved to another place or sealed under another key is refused before any
// decryption. The master key is fetched (or, while no envelope exists under the private root,
// created) on first need and kept for the life of the object; a new object is what a new
// process sees.
//
// Thread safety: every operation may run on any thread. Only the master key is shared: its
// fetch-or-create runs under one lock, so two first calls never create two keys; derivation
// and the cipher run outside the lock.
class Secrets {
public:
    using Bytes = platform::crypto::Bytes;
    using ByteView = platform::crypto::ByteView;
    using Mark = std::array<std::uint8_t, 4>;
    // The nonce of one new envelope.
    using NonceSource = std::function<Bytes()>;

    // The clear header of an envelope.
    struct Head {
        std::uint8_t version = 0;
        Mark mark{};
        std::string purpose;
        platform::Uuid id;
        std::size_t length = 0; // header length in bytes, 26 + the purpose's length
    };

    // A failure of sealing, opening or the master key; what() is `human`.
    class Failure : public platform::LocalizedError {
    public:
        explicit Failure(const std::string& human) : LocalizedError(human) {}
        std::string human() const { return what(); }
    };

    struct Dependencies {
        // The store that holds the master key. None: every fetch is refused (notAvailable), so
        // nothing is ever sealed under a key kept nowhere.
        std::shared_ptr<platform::keystore::KeyStore> keyStore;
        // The folder of every envelope; a master key is created only while none lies below it.
        std::filesystem::path privateRoot;
        // Empty: fresh random bytes for every envelope. A fixed nonce is for golden files only:
        // a nonce used twice under one key breaks the cipher.
        NonceSource nonces = {};
    };

    // The key-store item of the master key.
    static constexpr const char* keyService = "pro.tovrek.parlix.vault";
    static constexpr const char* keyAccount = "pro";

    explicit Secrets(Dependencies dependencies);
    ~Secrets();
    Secrets(const Secrets&) = delete;
    Secrets& operator=(const Secrets&) = delete;

    // Header followed by nonce, ciphertext and tag. Throws Failure, or the key store's failures.
    Bytes seal(ByteView payload, std::string_view purpose, const platform::Uuid& id) const;
    // The payload of an envelope sealed for this purpose and UUID. Throws Failure, or
    // platform::crypto::CryptoError when the box is malformed or does not authenticate.
    Bytes open(ByteView data, std::string_view purpose, const platform::Uuid& id) const;
    // The clear header, or nothing when the data is no envelope. Never fails, never reads the key.
    static std::optional<Head> peek(ByteView data);
    // The first 4 bytes of SHA-256 over the key's raw bytes.
    static Mark mark(const platform::crypto::SymmetricKey& key);

private:
    platform::crypto::SymmetricKey master() const;
    static Bytes header(std::string_view purpose, const platform::Uuid& id, const Mark& mark);
    static std::optional<platform::crypto::SymmetricKey> readKey(platform::keystore::KeyStore& store);
    // False when the store already holds a key (another process created it meanwhile).
    static bool storeKey(platform::keystore::KeyStore& store, const platform::crypto::SymmetricKey& key);

    const Dependencies deps_;
    mutable std::mutex lock_;
    mutable std::unique_ptr<platform::crypto::SymmetricKey> master_; // guarded by lock_; set once known
};

} // namespace parlix
