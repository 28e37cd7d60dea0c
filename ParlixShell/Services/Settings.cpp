/*
 * Keeps the settings as an immutable JSON object behind a shared pointer: getters read a snapshot
 * without holding a lock, while setters copy the object, change the copy, swap it in and then
 * write it out. The typed set() overloads all end in the one taking Json, the only place that
 * replaces a loaded cache. Locks nest in one order, writeLock_ before cacheLock_, and the file is
 * written under writeLock_ alone. The trigger functions at the end map a fixed list of choices to
 * plain keys and back.
 */
#include "ParlixShell/Services/Settings.hpp"

#include "ParlixShell/Services/AppIdentity.hpp"
#include "ParlixShell/Services/Log.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "platform/core/JsonInteger.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

namespace parlix {
namespace {

using platform::Json;
// The pointer aims into `cache`, so the caller must hold the snapshot that owns it for as long as
// the pointer is used.
const Json* lookup(const Json& cache, std::string_view key) {
    auto found = cache.find(key);
    return found == cache.end() ? nullptr : &*found;
}

// A JSON array that holds only strings.
std::optional<std::vector<std::string>> stringList(const Json* value) {
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<std::string> list;
    for (const auto& element : *value) {
        // One element of another type rejects the whole list: ["cmd", 1] gives nullopt, while []
        // gives an empty list.
        if (!element.is_string()) return std::nullopt;
        list.push_back(element.get<std::string>());
    }
    return list;
}

// Works on a copy, so the caller's list keeps its order; sorting both sides lets {"cmd", "shift"}
// match {"shift", "cmd"}.
std::vector<std::string> sorted(std::vector<std::string> list) {
    std::sort(list.begin(), list.end());
    return list;
}

} // namespace

std::filesystem::path Settings::defaultFile() { return supportFolder() / "settings.json"; }

Settings::Settings(std::filesystem::path file) : file_(std::move(file)) {}

Settings::Settings(std::filesystem::path file, std::string_view text)
    : file_(std::move(file)), cache_(std::make_shared<const Json>(parse(text))) {}

Settings::~Settings() = default;

Json Settings::parse(std::string_view text) {
    // The last argument turns parse exceptions off: bad text comes back as a discarded value.
    // Valid JSON such as [1] is replaced too, since keyed reads and writes need an object.
    auto parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return Json::object();
    return parsed;
}

Settings::Snapshot Settings::readFile() const {
    try {
        return std::make_shared<const Json>(parse(platform::files::readText(file_)));
    } catch (const std::exception&) {
        // Unreadable: start empty, like a malformed file.
    }
    return std::make_shared<const Json>(Json::object());
}

Settings::Snapshot Settings::snapshot() const {
    std::lock_guard guard(cacheLock_);
    // Loading under the lock makes concurrent first readers wait for one read. An object built
    // from text already has its cache and never reads the file.
    if (!cache_) cache_ = readFile();
    return cache_;
}

void Settings::writeFile(const Json& cache) const {
    try {
        platform::files::createDirectories(file_.parent_path());
        // Invalid UTF-8 in a stored value is replaced rather than refused: refusing would keep
        // every later write of the process from reaching the disk.
        std::string text = cache.dump(2, ' ', false, Json::error_handler_t::replace);
        text.push_back('\n');
        platform::files::writeAtomically(file_, text);
    } catch (const std::exception& error) {
        say("настройки: файл не записался, значение действует до выхода — " + loggable(error.what()));
    }
}

std::string Settings::string(std::string_view key, std::string_view fallback) const {
    // The local shared pointer keeps the object alive while `value` points into it, even if a
    // writer swaps the cache meanwhile.
    auto cache = snapshot();
    const Json* value = lookup(*cache, key);
    return value && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

std::int64_t Settings::integer(std::string_view key, std::int64_t fallback) const {
    auto cache = snapshot();
    const Json* value = lookup(*cache, key);
    return value ? platform::jsonInteger(*value, platform::WholeFractions::accepted).value_or(fallback) : fallback;
}

double Settings::number(std::string_view key, double fallback) const {
    auto cache = snapshot();
    const Json* value = lookup(*cache, key);
    return value && value->is_number() ? value->get<double>() : fallback;
}

bool Settings::boolean(std::string_view key, bool fallback) const {
    auto cache = snapshot();
    const Json* value = lookup(*cache, key);
    if (!value) return fallback;
    if (value->is_boolean()) return value->get<bool>();
    // Both 1 and 1.0 count as true; 2 or the string "true" gives the fallback.
    if (value->is_number()) {
        if (value->get<double>() == 0.0) return false;
        if (value->get<double>() == 1.0) return true;
    }
    return fallback;
}

void Settings::set(std::string_view key, const Json& value) {
    // Held from the copy to the end of the file write. Otherwise two writers could copy the same
    // old object, and the later swap would lose the other's key.
    std::lock_guard writer(writeLock_);
    // snapshot() takes and releases cacheLock_ itself, so it must not be called inside the locked
    // block below: the mutex is not recursive.
    auto next = std::make_shared<Json>(*snapshot());
    (*next)[std::string(key)] = value;
    {
        std::lock_guard guard(cacheLock_);
        // From here on readers may share `next`, so it must not be changed any more.
        cache_ = next;
    }
    writeFile(*next);
}

void Settings::set(std::string_view key, std::string_view value) { set(key, Json(std::string(value))); }
void Settings::set(std::string_view key, const std::string& value) { set(key, Json(value)); }
// Without this overload a string literal would go to the bool one, because pointer to bool is a
// standard conversion and beats the one to string_view.
void Settings::set(std::string_view key, const char* value) { set(key, std::string_view(value)); }
void Settings::set(std::string_view key, bool value) { set(key, Json(value)); }
void Settings::set(std::string_view key, int value) { set(key, Json(value)); }
void Settings::set(std::string_view key, std::int64_t value) { set(key, Json(value)); }
void Settings::set(std::string_view key, double value) { set(key, Json(value)); }
void Settings::set(std::string_view key, const std::vector<std::string>& value) { set(key, Json(value)); }

// Order matters: currentTrigger() takes the first match and falls back to the first entry.
const std::vector<TriggerOption>& Settings::triggerOptions() {
    static const std::vector<TriggerOption> options = {
        {"Mouse 4 ←", true, 3, 0, {}},
        {"Mouse 5 →", true, 4, 0, {}},
        {"⌥ Space", false, 0, 49, {"alt"}},
        {"⌘ ⇧ Space", false, 0, 49, {"cmd", "shift"}},
        {"⌘ ⇧ D", false, 0, 2, {"cmd", "shift"}},
        {"⌥ ⌘ Space", false, 0, 49, {"alt", "cmd"}},
    };
    return options;
}

TriggerOption Settings::currentTrigger() const {
    const auto& options = triggerOptions();
    bool wantMouse = string("trigger_type", "mouse") == "mouse";
    auto button = integer("mouse_button", 4);
    auto code = integer("hotkey_code", 49);
    // The temporary snapshot lives until the end of this statement and stringList() copies the
    // words out, so no pointer into it survives.
    auto stored = stringList(lookup(*snapshot(), "hotkey_modifiers"));
    auto mods = sorted(stored && !stored->empty() ? *stored : std::vector<std::string>{"cmd", "shift"});
    auto matches = [&](const TriggerOption& option) {
        if (option.isMouse != wantMouse) return false;
        return wantMouse ? option.button == button : option.keyCode == code && sorted(option.mods) == mods;
    };
    auto found = std::find_if(options.begin(), options.end(), matches);
    // With nothing stored the defaults give button 4, hence "Mouse 5 →"; the first entry is used
    // only for values no choice has, such as button 7.
    return found != options.end() ? *found : options.front();
}

void Settings::applyTrigger(std::string_view label) {
    const auto& options = triggerOptions();
    auto found = std::find_if(options.begin(), options.end(),
                              [label](const TriggerOption& option) { return option.label == label; });
    if (found == options.end()) return;
    set("trigger_type", found->isMouse ? "mouse" : "key");
    // Only the chosen type's keys are written. The other type's keys stay in the file and do no
    // harm, as currentTrigger() compares the type first.
    if (found->isMouse) {
        set("mouse_button", found->button);
    } else {
        set("hotkey_code", found->keyCode);
        set("hotkey_modifiers", sorted(found->mods));
    }
}

} // namespace parlix
