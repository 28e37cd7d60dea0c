#pragma once

#include <ostream>
#include <string>

namespace parlix {

// How a translation request ended: `done` carries the text to deliver (translated, or the
// original where nothing needed translating); `unavailable` carries a reason for the log, and
// the caller delivers the untranslated text.
struct TranslatorOutcome {
    enum class Kind { done, unavailable };

    Kind kind = Kind::done;
    std::string text; // the text to deliver, or the reason

    static TranslatorOutcome done(std::string text) { return {Kind::done, std::move(text)}; }
    static TranslatorOutcome unavailable(std::string reason) { return {Kind::unavailable, std::move(reason)}; }

    friend bool operator==(const TranslatorOutcome&, const TranslatorOutcome&) = default;
    friend std::ostream& operator<<(std::ostream& out, const TranslatorOutcome& outcome) {
        return out << (outcome.kind == Kind::done ? "done(" : "unavailable(") << outcome.text << ")";
    }
};

} // namespace parlix
