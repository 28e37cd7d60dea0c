#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform {

// Integers spelled out in words by the CLDR rule-based spell-out of a locale: for the default
// "en_US_POSIX", lower case, tens and units joined by a hyphen, no "and", "minus" before a
// negative number (21 "twenty-one", 105 "one hundred five", -5 "minus five").
// Thread safety: any number of threads may call words() at once; the formatter ICU keeps is
// not safe for concurrent use, so calls take turns on it.
class SpellOut {
public:
    // Throws std::runtime_error when ICU has no spell-out rules for the locale.
    explicit SpellOut(const std::string& locale = "en_US_POSIX");
    ~SpellOut();
    SpellOut(const SpellOut&) = delete;
    SpellOut& operator=(const SpellOut&) = delete;

    // The words for `value`; none when the formatter gives nothing.
    std::optional<std::string> words(std::int64_t value) const;

private:
    mutable std::mutex lock_;
    struct Formatter;                      // the ICU formatter
    std::unique_ptr<Formatter> formatter_; // guarded by lock_
};

} // namespace platform
