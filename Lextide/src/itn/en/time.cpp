#include "Lextide/src/itn/en/time.hpp"

#include "Lextide/src/itn/en/cardinal.hpp"
#include "Lextide/src/lib/text.hpp"
#include "platform/core/Unicode.hpp"

#include <array>
#include <vector>

namespace lextide::itn::en::time {
namespace {

std::optional<std::int64_t> number(std::string_view words) { return cardinal::words_to_int64(words); }

// The hour before a spoken "to": "to one" is twelve, otherwise one hour earlier.
std::int64_t hourBefore(std::int64_t hour) { return hour == 1 ? 12 : hour - 1; }

// What the end of a spoken time says beyond the clock: its zone and its period.
struct Suffixes {
    std::string period;
    std::string zone;
    bool any() const { return !period.empty() || !zone.empty(); }
};

// The span lower-cased beside the trimmed text it came from: a cut found in the lower-cased text
// maps back through the offset table, so a character whose length changes never moves it.
class Span {
public:
    explicit Span(std::string_view text)
        : trimmed_(trim(text)), lowered_(platform::unicode::lowercasedWithOffsets(trimmed_)) {}

    std::string_view lowered() const { return lowered_.text; }
    std::string_view trimmed() const { return trimmed_; }
    // The typed text for lower-cased bytes [from, to).
    std::string_view typed(std::size_t from, std::size_t to) const {
        const auto start = lowered_.originalOffsets[from];
        return trimmed_.substr(start, lowered_.originalOffsets[to] - start);
    }

private:
    std::string_view trimmed_;
    platform::unicode::LowercaseMapping lowered_;
};

// Removes a time zone from the end of `words` (a prefix of the lower-cased span).
std::string takeZone(const Span& span, std::string_view& words) {
    constexpr std::array<std::pair<std::string_view, std::string_view>, 5> zones{
        {{"g m t", "gmt"}, {"e s t", "est"}, {"p s t", "pst"}, {"c s t", "cst"}, {"m s t", "mst"}}};
    for (const auto& [spelled, word] : zones) {
        for (auto form : {spelled, word}) {
            if (!words.ends_with(form)) continue;
            const auto start = words.size() - form.size();
            std::string zone(span.typed(start, words.size()));
            std::erase(zone, ' ');
            words = trim(words.substr(0, start));
            return zone;
        }
    }
    return {};
}

bool allLettersUpper(std::string_view typed) {
    for (std::size_t offset = 0; offset < typed.size();) {
        const auto c = platform::unicode::nextCodePoint(typed, offset);
        if (platform::unicode::isLetter(c) && !platform::unicode::isUppercase(c)) return false;
    }
    return true;
}

// Removes a period phrase ("p m", "in the evening") from the end of `words`.
std::string takePeriod(const Span& span, std::string_view& words) {
    struct Phrase {
        std::string_view spoken;
        bool afternoon;
        bool typedCase; // written in capitals when typed in capitals
    };
    constexpr std::array<Phrase, 7> phrases{{{" a m", false, true},
                                             {" am", false, true},
                                             {" p m", true, true},
                                             {" pm", true, true},
                                             {" in the morning", false, false},
                                             {" in the afternoon", true, false},
                                             {" in the evening", true, false}}};
    for (const auto& phrase : phrases) {
        if (!words.ends_with(phrase.spoken)) continue;
        const auto start = words.size() - phrase.spoken.size();
        const bool capitals = phrase.typedCase && allLettersUpper(span.typed(start, words.size()));
        words = trim(words.substr(0, start));
        if (capitals) return phrase.afternoon ? "P.M." : "A.M.";
        return phrase.afternoon ? "p.m." : "a.m.";
    }
    return {};
}

std::optional<std::string> fixedPhrases(std::string_view words, const Suffixes& suffixes) {
    auto formatted = [&](std::optional<std::int64_t> hour, std::int64_t minute) -> std::optional<std::string> {
        if (!hour) return std::nullopt;
        return format_time(*hour, minute, suffixes.period, suffixes.zone);
    };
    if (words.size() >= 13 && words.starts_with("quarter past ")) {
        if (auto time = formatted(number(words.substr(13)), 15)) return time;
    }
    if (words.starts_with("half past ")) {
        if (auto time = formatted(number(words.substr(10)), 30)) return time;
    }
    if (words.ends_with(" o'clock") || words.ends_with(" oclock")) {
        auto hour = words;
        if (hour.ends_with(" o'clock")) hour.remove_suffix(8);
        if (hour.ends_with(" oclock")) hour.remove_suffix(7);
        if (auto time = formatted(number(hour), 0)) return time;
    }
    return std::nullopt;
}

// "ten to five", "twenty minutes to five", "at ten to five p m". A minute outside 1-59 or an
// hour outside 1-24 is no time ("seventy to five" would write "04:-10"); such words fail every
// later form too, since "to" is no minute word.
std::optional<std::string> minutesTo(const Span& span, std::string_view words, const Suffixes& suffixes) {
    const auto to = words.find(" to ");
    if (to == std::string_view::npos || words.find(" to ", to + 4) != std::string_view::npos) return std::nullopt;
    auto minuteWords = words.substr(0, to);
    for (std::string_view unit : {" min", " mins", " minute", " minutes"})
        if (minuteWords.ends_with(unit)) minuteWords.remove_suffix(unit.size());
    const auto h = number(words.substr(to + 4));
    if (!inRange(h, 1, 24)) return std::nullopt;
    if (auto m = number(minuteWords)) {
        if (!inRange(m, 1, 59)) return std::nullopt;
        return format_time(hourBefore(*h), 60 - *m, suffixes.period, suffixes.zone);
    }
    if (!suffixes.any()) return std::nullopt;
    const auto minuteList = splitWords(minuteWords);
    if (minuteList.size() < 2) return std::nullopt;
    const auto m = number(minuteList.back());
    if (!inRange(m, 1, 59)) return std::nullopt;
    // The words before the minute keep the case they were typed in.
    const auto leading = minuteList.size() - 1;
    const auto typedWords = splitWords(span.trimmed());
    const auto prefix =
        typedWords.size() >= leading ? joinWords(typedWords, 0, leading) : joinWords(minuteList, 0, leading);
    return prefix + " " + format_time(hourBefore(*h), 60 - *m, suffixes.period, suffixes.zone);
}

std::optional<std::int64_t> hourWord(std::string_view word) {
    auto value = cardinal::ones_value(word);
    return value && *value >= 1 && *value <= 12 ? value : std::nullopt;
}

// The minute of the words after an hour word: "fifteen", "oh five", "twenty five".
std::optional<std::int64_t> minuteWords(const std::vector<std::string_view>& words) {
    if (words.size() == 1) {
        auto m = number(words[0]);
        return inRange(m, 0, 59) ? m : std::nullopt;
    }
    if (words.size() != 2) return std::nullopt;
    if (words[0] == "o" || words[0] == "oh") {
        auto m = number(words[1]);
        return inRange(m, 0, 9) ? m : std::nullopt;
    }
    const auto tens = cardinal::tens_value(words[0]);
    const auto unit = cardinal::ones_value(words[1]);
    if (!tens || *tens > 50 || !unit || *unit < 1 || *unit > 9) return std::nullopt;
    return *tens + *unit;
}

// "five thirty", "five p m", "ten oh five".
std::optional<std::string> wordForm(std::string_view text, const Suffixes& suffixes) {
    const auto words = splitWords(text);
    if (words.size() == 1) {
        if (!suffixes.any()) return std::nullopt;
        auto hour = number(words[0]);
        if (!inRange(hour, 1, 24)) return std::nullopt;
        return format_time(*hour, 0, suffixes.period, suffixes.zone);
    }
    if (words.empty()) return std::nullopt;
    const auto hour = hourWord(words[0]);
    if (!hour) return std::nullopt;
    const auto minute = minuteWords(splitWords(joinWords(words, 1)));
    if (!minute) return std::nullopt;
    // Without a period, "ten thirty" is more likely a number than a time.
    if (!suffixes.any() && *hour >= 10 && *minute >= 10) return std::nullopt;
    return format_time(*hour, *minute, suffixes.period, suffixes.zone);
}

} // namespace

std::string format_time(std::int64_t hour, std::int64_t minute, std::string_view period, std::string_view zone) {
    auto written = toPaddedDecimal(hour, 2) + ":" + toPaddedDecimal(minute, 2);
    if (!period.empty()) written += " " + std::string(period);
    if (!zone.empty()) written += " " + std::string(zone);
    return written;
}

std::optional<std::string> parse(std::string_view text) {
    const Span span(text);
    std::string_view words = span.lowered();
    Suffixes suffixes;
    suffixes.zone = takeZone(span, words);
    suffixes.period = takePeriod(span, words);

    if (auto time = fixedPhrases(words, suffixes)) return time;
    if (words.starts_with("quarter to ")) {
        auto h = number(words.substr(11));
        // An hour outside 1-24 has no quarter before it; such words are no time at all.
        if (!inRange(h, 1, 24)) return std::nullopt;
        return format_time(hourBefore(*h), 45, suffixes.period, suffixes.zone);
    }
    if (auto time = minutesTo(span, words, suffixes)) return time;
    return wordForm(words, suffixes);
}

} // namespace lextide::itn::en::time
