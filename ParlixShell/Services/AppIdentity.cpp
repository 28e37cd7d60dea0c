/*
 * Keeps two process-wide names behind one mutex and builds the support folder's path from the
 * first. Getters return copies made under the lock, so no caller holds a reference into the shared
 * state.
 */
#include "ParlixShell/Services/AppIdentity.hpp"

#include "platform/core/Paths.hpp"

#include <mutex>
#include <optional>

namespace parlix {
namespace {

struct Names {
    std::mutex lock;
    std::string app = defaultAppName;
    std::optional<std::string> shown;
};

Names& names() {
    static Names instance;
    return instance;
}

} // namespace

std::string appName() {
    std::lock_guard guard(names().lock);
    return names().app;
}

void setAppName(std::string name) {
    std::lock_guard guard(names().lock);
    names().app = std::move(name);
}

std::string shownName() {
    std::lock_guard guard(names().lock);
    // Resolved at each call: until a shown name is set, this follows later changes of the
    // application's name.
    return names().shown.value_or(names().app);
}

void setShownName(std::string name) {
    std::lock_guard guard(names().lock);
    names().shown = std::move(name);
}

std::filesystem::path supportFolder() { return platform::paths::applicationSupportDirectory() / appName(); }

} // namespace parlix
