/*
 * Keeps items in a map keyed by service and account, with one mutex guarding the map, the scripted
 * statuses and the call counters. read() and add() count the call first, then answer a scripted
 * status if one is set, and only then touch the map; put() and item() bypass both scripts and
 * counters.
 */
#include "platform/keystore/MemoryKeyStore.hpp"

namespace platform::keystore {

KeyStore::ReadResult MemoryKeyStore::read(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (readStatus_) return {*readStatus_, std::nullopt, {}};
    auto it = items_.find({service, account});
    if (it == items_.end()) return {KeyStoreStatus::itemNotFound, std::nullopt, {}};
    return {KeyStoreStatus::success, it->second.data, {}};
}

int MemoryKeyStore::add(const KeyItem& item) {
    std::lock_guard lock(mutex_);
    ++adds_;
    if (addStatus_) return *addStatus_;
    // try_emplace leaves an existing item untouched and reports false in `second`.
    if (!items_.try_emplace({item.service, item.account}, item).second) return KeyStoreStatus::duplicateItem;
    return KeyStoreStatus::success;
}

void MemoryKeyStore::put(const std::string& service, const std::string& account, std::vector<std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    KeyItem item{service, account, {}, std::move(data)};
    // Unlike add(), this replaces an item already stored under the same pair.
    items_.insert_or_assign({service, account}, std::move(item));
}

std::optional<KeyItem> MemoryKeyStore::item(const std::string& service, const std::string& account) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find({service, account});
    if (it == items_.end()) return std::nullopt;
    // Returns a copy, so the caller can use it after the lock is released.
    return it->second;
}

void MemoryKeyStore::scriptRead(std::optional<int> status) {
    std::lock_guard lock(mutex_);
    readStatus_ = status;
}

void MemoryKeyStore::scriptAdd(std::optional<int> status) {
    std::lock_guard lock(mutex_);
    addStatus_ = status;
}

int MemoryKeyStore::readCount() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

int MemoryKeyStore::addCount() const {
    std::lock_guard lock(mutex_);
    return adds_;
}

} // namespace platform::keystore
