/*
 * Looks a variable up in a mutex-guarded table of overrides before asking the process environment.
 * A ScopedOverride puts its entry in and restores the earlier one when destroyed.
 */
#include "platform/core/Environment.hpp"

#include <cstdlib>
#include <map>
#include <mutex>

namespace platform {
namespace {

// name -> overriding value (nullopt hides the variable)
struct Overrides {
    std::mutex mutex;
    std::map<std::string, std::optional<std::string>> values;
};

Overrides& overrides() {
    static Overrides instance;
    return instance;
}

} // namespace

std::optional<std::string> Environment::get(const std::string& name) {
    auto& state = overrides();
    {
        std::lock_guard lock(state.mutex);
        // A hidden variable returns its empty value here and does not fall through to getenv.
        if (auto it = state.values.find(name); it != state.values.end()) return it->second;
    }
    if (const char* value = std::getenv(name.c_str())) return std::string(value);
    return std::nullopt;
}

Environment::ScopedOverride::ScopedOverride(std::string name, std::optional<std::string> value)
    : name_(std::move(name)) {
    auto& state = overrides();
    std::lock_guard lock(state.mutex);
    // Two layers of optional: no outer value means there was no earlier override, an empty inner
    // one that the variable was hidden.
    if (auto it = state.values.find(name_); it != state.values.end()) previous_ = it->second;
    state.values[name_] = std::move(value);
}

Environment::ScopedOverride::~ScopedOverride() {
    auto& state = overrides();
    std::lock_guard lock(state.mutex);
    // Nested overrides of one name must end in reverse order, or an older value would come back.
    if (previous_) {
        state.values[name_] = *previous_;
    } else {
        state.values.erase(name_);
    }
}

} // namespace platform
