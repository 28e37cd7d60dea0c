#pragma once

#include "platform/core/FileSystem.hpp"
#include "platform/keystore/KeyStore.hpp"

#include <chrono>
#include <filesystem>
#include <memory>

namespace platform::keystore {

// Serialises the creation of items across processes: add() takes an advisory lock (flock) on
// one lock file, reads the item again under it and adds only when there still is none, so two
// processes that start together and both found no key cannot each store one (a store such as
// the Secret Service replaces a matching item, and one of them would then seal under a key
// that is gone). Reads go straight to the store. Thread-safe: each add opens the lock file
// anew, and two opens of it exclude each other even within one process.
class CreationLockedKeyStore : public KeyStore {
public:
    struct Options {
        std::chrono::milliseconds wait{30000}; // how long add waits for the lock before refusing (io)
        std::chrono::milliseconds poll{20};    // pause between tries of the lock
    };

    // `files` must outlive the store; the lock file's folder is created when missing.
    CreationLockedKeyStore(std::shared_ptr<KeyStore> store, std::filesystem::path lockFile,
                           files::FileSystem& files = files::FileSystem::standard());
    CreationLockedKeyStore(std::shared_ptr<KeyStore> store, std::filesystem::path lockFile, files::FileSystem& files,
                           Options options);

    ReadResult read(const std::string& service, const std::string& account) override;
    // duplicateItem when the item appeared meanwhile; io when the lock cannot be had.
    int add(const KeyItem& item) override;
    // The wrapped store's file of the item, so callers can say where a key went.
    std::optional<std::filesystem::path> fileOf(const std::string& service, const std::string& account) const override;

private:
    std::shared_ptr<KeyStore> store_;
    std::filesystem::path lockFile_;
    files::FileSystem& files_;
    Options options_;
};

} // namespace platform::keystore
