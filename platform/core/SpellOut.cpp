/*
 * Wraps ICU's rule-based number formatter, built once per locale and reused for each call to
 * words, which formats into UTF-16 and returns UTF-8.
 */
#include "platform/core/SpellOut.hpp"

#include <stdexcept>
#include <unicode/rbnf.h>
#include <unicode/unistr.h>

namespace platform {

struct SpellOut::Formatter {
    std::unique_ptr<icu::RuleBasedNumberFormat> rules;
};

SpellOut::SpellOut(const std::string& locale) {
    UErrorCode status = U_ZERO_ERROR;
    formatter_ = std::make_unique<Formatter>();
    formatter_->rules =
        std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_SPELLOUT, icu::Locale(locale.c_str()), status);
    if (U_FAILURE(status)) {
        throw std::runtime_error("No spell-out rules for the locale " + locale + ": " + u_errorName(status));
    }
}

SpellOut::~SpellOut() = default;

std::optional<std::string> SpellOut::words(std::int64_t value) const {
    icu::UnicodeString spelled;
    {
        // The lock covers only the shared formatter; `spelled` is local, so its conversion to
        // UTF-8 needs no turn.
        std::lock_guard guard(lock_);
        formatter_->rules->format(static_cast<int64_t>(value), spelled);
    }
    std::string text;
    spelled.toUTF8String(text);
    if (text.empty()) return std::nullopt;
    return text;
}

} // namespace platform
