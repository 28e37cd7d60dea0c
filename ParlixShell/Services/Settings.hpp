#pragma once

#include "ParlixShell/Services/TriggerOption.hpp"
#include "platform/core/JsonFwd.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace parlix {

// The user's choices, kept as one flat JSON object in a settings file (settings.json in the
// support folder). The file is read once, on first use, into a cache that stays authoritative
// for the life of the object; every change rewrites the whole file atomically (pretty-printed,
// keys sorted). Each read names its own default, which it yields when the key is missing or
// holds a value of another type. The application keeps one object; a second object over the
// same file is what a restart sees.
//
// Thread safety: every operation may be called from any thread. Readers see a key's old or
// new value, never a torn one; loading happens exactly once; concurrent writers are
// serialised, so the file always holds the latest cache.
class Settings {
public:
    // settings.json in the support folder.
    static std::filesystem::path defaultFile();

    explicit Settings(std::filesystem::path file);
    // A store over `file` that takes `text` as what the file holds, as a first read of the file
    // would, without reading it; changes are written to `file` as usual.
    Settings(std::filesystem::path file, std::string_view text);
    ~Settings();
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    const std::filesystem::path& file() const { return file_; }

    std::string string(std::string_view key, std::string_view fallback) const;
    // A JSON number that converts exactly to a signed 64-bit integer.
    std::int64_t integer(std::string_view key, std::int64_t fallback) const;
    // Any JSON number.
    double number(std::string_view key, double fallback) const;
    // A JSON boolean, or the number 0 or 1.
    bool boolean(std::string_view key, bool fallback) const;

    // Stores one value in the cache and rewrites the file (creating its folder). A failed write
    // is logged; the cache keeps the new value, so the application behaves as if it had been
    // stored and the next successful write stores it too.
    void set(std::string_view key, const platform::Json& value);
    void set(std::string_view key, std::string_view value);
    void set(std::string_view key, const std::string& value);
    void set(std::string_view key, const char* value);
    void set(std::string_view key, bool value);
    void set(std::string_view key, int value);
    void set(std::string_view key, std::int64_t value);
    void set(std::string_view key, double value);
    void set(std::string_view key, const std::vector<std::string>& value);

    // The settings a file's text holds: its JSON object; an empty object for text that is no
    // JSON object.
    static platform::Json parse(std::string_view text);

    // The fixed trigger choices, in the order the sheet offers them.
    static const std::vector<TriggerOption>& triggerOptions();
    // The choice the stored trigger keys describe; the first choice when none matches.
    TriggerOption currentTrigger() const;
    // Stores the choice with exactly this label; an unknown label changes nothing.
    void applyTrigger(std::string_view label);

private:
    using Snapshot = std::shared_ptr<const platform::Json>;

    Snapshot snapshot() const;
    Snapshot readFile() const;
    void writeFile(const platform::Json& cache) const;

    const std::filesystem::path file_;
    // The cache is an immutable object swapped whole under a short lock, so readers never wait
    // for a file write. writeLock_ orders the writers, so files land in the order of their caches.
    mutable std::mutex cacheLock_;
    mutable Snapshot cache_; // guarded by cacheLock_; loaded on first use
    std::mutex writeLock_;
};

} // namespace parlix
