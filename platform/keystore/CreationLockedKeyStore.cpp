/*
 * Wraps another key store so that creating an item is a check and an add under one file lock,
 * while reads and file lookups are passed straight on. The lock excludes only writers that use the
 * same lock file.
 */
#include "platform/keystore/CreationLockedKeyStore.hpp"

#include "platform/core/Files.hpp"
#include "platform/core/PlatformError.hpp"

#include <thread>

namespace platform::keystore {

CreationLockedKeyStore::CreationLockedKeyStore(std::shared_ptr<KeyStore> store, std::filesystem::path lockFile,
                                               files::FileSystem& files)
    : CreationLockedKeyStore(std::move(store), std::move(lockFile), files, Options{}) {}

CreationLockedKeyStore::CreationLockedKeyStore(std::shared_ptr<KeyStore> store, std::filesystem::path lockFile,
                                               files::FileSystem& files, Options options)
    : store_(std::move(store)), lockFile_(std::move(lockFile)), files_(files), options_(options) {}

KeyStore::ReadResult CreationLockedKeyStore::read(const std::string& service, const std::string& account) {
    return store_->read(service, account);
}

int CreationLockedKeyStore::add(const KeyItem& item) {
    // Declared outside the try block so that the lock outlives it and still covers the read and
    // the add below.
    std::unique_ptr<files::File> lock;
    try {
        files::createDirectories(files_, lockFile_.parent_path(), 0700);
        lock = files_.open(lockFile_, {.access = files::Access::readWrite, .create = true, .mode = 0600});
        const auto deadline = std::chrono::steady_clock::now() + options_.wait;
        // The lock is tried before the deadline is checked, so even a zero wait gets one attempt.
        // With the default options a busy lock is retried about every 20 ms for 30 seconds.
        while (!lock->tryLock()) {
            if (std::chrono::steady_clock::now() >= deadline) return KeyStoreStatus::io;
            std::this_thread::sleep_for(options_.poll);
        }
    } catch (const PlatformError&) {
        return KeyStoreStatus::io;
    }
    // Whoever held the lock may have created the item meanwhile.
    const auto current = store_->read(item.service, item.account);
    if (current.status == KeyStoreStatus::success) return KeyStoreStatus::duplicateItem;
    // Only a definite "not found" may lead to an add; a locked or unreachable store could already
    // hold the item, so its status goes back unchanged.
    if (current.status != KeyStoreStatus::itemNotFound) return current.status;
    return store_->add(item); // the lock is released when `lock` closes, after the item is stored
}

std::optional<std::filesystem::path> CreationLockedKeyStore::fileOf(const std::string& service,
                                                                    const std::string& account) const {
    return store_->fileOf(service, account);
}

} // namespace platform::keystore
