#include "platform/coreml/MLModelKindRegistry.hpp"

#include "platform/coreml/kinds/GenericKinds.hpp"

namespace platform::coreml {

MLModelKindRegistry& MLModelKindRegistry::shared() {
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
    auto& slot = kinds_[name];
    auto previous = std::move(slot);
    slot = std::move(kind);
    if (!slot) kinds_.erase(name);
    return previous;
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

MLModelKindRegistry::ScopedRegistration::ScopedRegistration(std::string name, std::shared_ptr<const MLModelKind> kind)
    : name_(std::move(name)), previous_(MLModelKindRegistry::shared().registerKind(name_, std::move(kind))) {}

MLModelKindRegistry::ScopedRegistration::~ScopedRegistration() {
    MLModelKindRegistry::shared().registerKind(name_, std::move(previous_));
}

} // namespace platform::coreml
