#pragma once

#include <optional>
#include <string>

namespace platform {

// The one place the process environment is read. Tests override variables for their own
// duration with ScopedOverride instead of touching the real environment, so reads stay
// thread-safe. Safe to call from any thread.
class Environment {
public:
    // The variable's value: an override when one is active, else the process environment.
    static std::optional<std::string> get(const std::string& name);
    static bool isSet(const std::string& name) { return get(name).has_value(); }

    // Sets (or, with no value, hides) a variable until destroyed; overrides nest.
    class ScopedOverride {
    public:
        ScopedOverride(std::string name, std::optional<std::string> value);
        ~ScopedOverride();
        ScopedOverride(const ScopedOverride&) = delete;
        ScopedOverride& operator=(const ScopedOverride&) = delete;

    private:
        std::string name_;
        std::optional<std::optional<std::string>> previous_;
    };
};

} // namespace platform
