#pragma once

#include "platform/coreml/MLBundleFormat.hpp"
#include "platform/coreml/MLModelKind.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::coreml {

// The kinds that bundles can name, and the bundle formats beside the JSON manifest. shared()
// starts with the generic kinds "identity", "affine", "constant", "scripted" and "failing"
// (platform/coreml/README.md describes their parameters) and with no bundle format; tests and
// fakes register their own kinds, best through ScopedRegistration, and the program that wants
// a format (such as ML Programs, platform/coreml/mlprogram) registers it once.
// All members are safe to call from any thread; a model keeps the kernel it was loaded with
// when its kind or format is later replaced or removed.
class MLModelKindRegistry {
public:
    static MLModelKindRegistry& shared();

    // Adds or replaces the kind under `name`; gives the kind it replaced (or null).
    std::shared_ptr<const MLModelKind> registerKind(const std::string& name, std::shared_ptr<const MLModelKind> kind);
    void unregisterKind(const std::string& name);
    std::shared_ptr<const MLModelKind> kind(const std::string& name) const;
    std::vector<std::string> kindNames() const;

    // Adds or replaces the bundle format under `name` (null removes it); gives the one it replaced.
    std::shared_ptr<const MLBundleFormat> registerBundleFormat(const std::string& name,
                                                               std::shared_ptr<const MLBundleFormat> format);
    // Adds the format under `name` unless one is registered there; true when it was added.
    bool addBundleFormat(const std::string& name, std::shared_ptr<const MLBundleFormat> format);
    // The registered formats, in order of their names.
    std::vector<std::shared_ptr<const MLBundleFormat>> bundleFormats() const;

    // Registers a kind for its lifetime, then restores what was registered under the name before.
    class ScopedRegistration {
    public:
        ScopedRegistration(std::string name, std::shared_ptr<const MLModelKind> kind);
        ~ScopedRegistration();
        ScopedRegistration(const ScopedRegistration&) = delete;
        ScopedRegistration& operator=(const ScopedRegistration&) = delete;

    private:
        std::string name_;
        std::shared_ptr<const MLModelKind> previous_;
    };

private:
    MLModelKindRegistry() = default;

    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<const MLModelKind>> kinds_;      // guarded by lock_
    std::map<std::string, std::shared_ptr<const MLBundleFormat>> formats_; // guarded by lock_
};

} // namespace platform::coreml
