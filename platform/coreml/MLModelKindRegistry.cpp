/*
 * Keeps kinds and bundle formats in two maps keyed by name, both guarded by one lock. The shared
 * registry is filled with the generic kinds on first use. Lookups and listings hand out shared
 * pointers, so a replaced or removed entry lives on while a caller holds it.
 */
#include "platform/coreml/MLModelKindRegistry.hpp"

#include "platform/coreml/kinds/GenericKinds.hpp"

namespace platform::coreml {
namespace {

// Puts `value` under `name` (a null value removes the entry) and gives what was there.
template <class Value>
std::shared_ptr<const Value> replaceEntry(std::map<std::string, std::shared_ptr<const Value>>& entries,
                                          const std::string& name, std::shared_ptr<const Value> value) {
    // An unknown name gets an empty slot here, so the first registration returns null. Erasing the
    // slot after a null value keeps null entries out of the lookups and listings.
    auto& slot = entries[name];
    auto previous = std::move(slot);
    slot = std::move(value);
    if (!slot) entries.erase(name);
    return previous;
}

} // namespace

MLModelKindRegistry& MLModelKindRegistry::shared() {
    // Concurrent first callers wait for this initializer. It registers on `made` directly, since
    // calling shared() from inside would re-enter the unfinished initialization.
    static MLModelKindRegistry* registry = [] {
        auto* made = new MLModelKindRegistry(); // never destroyed: models may be loaded during exit
        for (auto& [name, kind] : kinds::genericKinds())
            made->registerKind(name, kind);
        return made;
    }();
    return *registry;
}

std::shared_ptr<const MLModelKind> MLModelKindRegistry::registerKind(const std::string& name,
                                                                     std::shared_ptr<const MLModelKind> kind) {
    std::lock_guard guard(lock_);
    return replaceEntry(kinds_, name, std::move(kind));
}

void MLModelKindRegistry::unregisterKind(const std::string& name) {
    std::lock_guard guard(lock_);
    kinds_.erase(name);
}

std::shared_ptr<const MLModelKind> MLModelKindRegistry::kind(const std::string& name) const {
    std::lock_guard guard(lock_);
    auto it = kinds_.find(name);
    return it == kinds_.end() ? nullptr : it->second;
}

std::vector<std::string> MLModelKindRegistry::kindNames() const {
    std::lock_guard guard(lock_);
    std::vector<std::string> names;
    for (const auto& entry : kinds_)
        names.push_back(entry.first);
    return names;
}

std::shared_ptr<const MLBundleFormat>
MLModelKindRegistry::registerBundleFormat(const std::string& name, std::shared_ptr<const MLBundleFormat> format) {
    std::lock_guard guard(lock_);
    return replaceEntry(formats_, name, std::move(format));
}

bool MLModelKindRegistry::addBundleFormat(const std::string& name, std::shared_ptr<const MLBundleFormat> format) {
    // Unlike registerBundleFormat(), a name already taken keeps its format and gives false.
    if (!format) return false;
    std::lock_guard guard(lock_);
    return formats_.emplace(name, std::move(format)).second;
}

std::vector<std::shared_ptr<const MLBundleFormat>> MLModelKindRegistry::bundleFormats() const {
    std::lock_guard guard(lock_);
    std::vector<std::shared_ptr<const MLBundleFormat>> formats;
    for (const auto& entry : formats_)
        formats.push_back(entry.second);
    return formats;
}

// Registers under name_ because the parameter has been moved from by then; name_ must therefore be
// initialized before previous_.
MLModelKindRegistry::ScopedRegistration::ScopedRegistration(std::string name, std::shared_ptr<const MLModelKind> kind)
    : name_(std::move(name)), previous_(MLModelKindRegistry::shared().registerKind(name_, std::move(kind))) {}

// A null previous_ removes the name again. Nested scopes on one name must end in reverse order:
// with A replaced by B, then by C, ending the inner scope first restores B, then A.
MLModelKindRegistry::ScopedRegistration::~ScopedRegistration() {
    MLModelKindRegistry::shared().registerKind(name_, std::move(previous_));
}

} // namespace platform::coreml
