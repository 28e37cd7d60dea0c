#pragma once

#include "ParlixShell/Sealed/Secrets.hpp"
#include "platform/keystore/MemoryKeyStore.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace fuzz {

// Envelopes under one fixed master key (the bytes 00 01 ... 1f), so that the seeds the seed
// writer seals are envelopes the fuzz target's Secrets can open. `privateRoot` is only listed,
// never written.
inline std::unique_ptr<parlix::Secrets> fixedSecrets(const std::filesystem::path& privateRoot) {
    auto keys = std::make_shared<platform::keystore::MemoryKeyStore>();
    std::vector<std::uint8_t> key(32);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i);
    keys->put(parlix::Secrets::keyService, parlix::Secrets::keyAccount, key);
    return std::make_unique<parlix::Secrets>(
        parlix::Secrets::Dependencies{.keyStore = keys, .privateRoot = privateRoot});
}

} // namespace fuzz
