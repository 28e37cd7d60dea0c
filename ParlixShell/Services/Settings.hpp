#pragma once

#include "ParlixShell/Services/TriggerOption.hpp"
#include "platform/core/JsonFwd.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace parlix {

// The user's choices, kept as one flat JSON object in settings.json in the support folder.
// The file is read once, on first use, into a process-wide cache that stays authoritative for
// the life of the process; every change rewrites the whole file atomically (pretty-printed,
// keys sorted). Each read names its own default, which it yields when the key is missing or
// holds a value of another type.
//
// Thread safety: every operation may be called from any thread. Readers see a key's old or
// new value, never a torn one; loading happens exactly once; concurrent writers are
// serialised, so the file always holds the latest cache.
class Settings {
public:
    Settings() = delete;

    // settings.json in the support folder; creates the folder (a failure is ignored).
    static std::filesystem::path url();

    static std::string string(std::string_view key, std::string_view fallback);
    // A JSON number that converts exactly to a signed 64-bit integer.
    static std::int64_t integer(std::string_view key, std::int64_t fallback);
    // Any JSON number.
    static double number(std::string_view key, double fallback);
    // A JSON boolean, or the number 0 or 1.
    static bool boolean(std::string_view key, bool fallback);

    // Stores one value in the cache and rewrites the file. A failed write is logged; the cache
    // keeps the new value, so the application behaves as if it had been stored and the next
    // successful write stores it too.
    static void set(std::string_view key, const platform::Json& value);
    static void set(std::string_view key, std::string_view value);
    static void set(std::string_view key, const std::string& value);
    static void set(std::string_view key, const char* value);
    static void set(std::string_view key, bool value);
    static void set(std::string_view key, int value);
    static void set(std::string_view key, std::int64_t value);
    static void set(std::string_view key, double value);
    static void set(std::string_view key, const std::vector<std::string>& value);

    // The fixed trigger choices, in the order the sheet offers them.
    static const std::vector<TriggerOption>& triggerOptions();
    // The choice the stored trigger keys describe; the first choice when none matches.
    static TriggerOption currentTrigger();
    // Stores the choice with exactly this label; an unknown label changes nothing.
    static void applyTrigger(std::string_view label);

    // Forgets the cache so that the next use reads the file again. Only tests call this: the
    // application loads the settings once.
    static void unloadForTesting();
};

} // namespace parlix
