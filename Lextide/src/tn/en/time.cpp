/*
 * Peels a time from its end inwards: parse lower-cases the text, takeZone and then takeMeridiem
 * each cut their suffix off the shared view, and clock reads what is left. The suffixes are put
 * back in their spoken capitals after the time, as in "ten thirty PM EST". The zone has to go
 * first because it stands last, and it would hide the "pm" from takeMeridiem.
 */
#include "Lextide/src/tn/en/time.hpp"

#include "Lextide/src/lib/checked.hpp"
#include "Lextide/src/lib/text.hpp"
#include "Lextide/src/tn/en/number_words.hpp"

#include <array>

namespace lextide::tn::en::time {
namespace {

std::string said(std::uint32_t n) { return number_to_words(static_cast<std::int64_t>(n)); }

// Only 1 takes the singular; 0 is plural like the rest.
std::string unit(std::uint32_t value, std::string_view word) {
    return said(value) + " " + std::string(word) + (value == 1 ? "" : "s");
}

// Removes a zone ("est", "e.s.t") from the end of the lower-cased text.
std::string_view takeZone(std::string_view& text) {
    constexpr std::array<std::array<std::string_view, 3>, 6> zones{{{"e.s.t", "est", "EST"},
                                                                    {"p.s.t", "pst", "PST"},
                                                                    {"c.s.t", "cst", "CST"},
                                                                    {"m.s.t", "mst", "MST"},
                                                                    {"g.m.t", "gmt", "GMT"},
                                                                    {"u.t.c", "utc", "UTC"}}};
    for (const auto& [dotted, plain, spoken] : zones) {
        for (auto form : {dotted, plain}) {
            if (form == dotted && text.size() <= 4) continue;
            if (!text.ends_with(form)) continue;
            // The space before the zone goes too, so that "3:00 pm est" leaves "3:00 pm", which
            // ends with "pm" as takeMeridiem needs.
            text = trimEnd(text.substr(0, text.size() - form.size()));
            return spoken;
        }
    }
    return {};
}

// Shortens the caller's view like takeZone and returns the spoken form, or an empty view when
// there is none. It matches small letters only, so the text must be lower-cased before.
std::string_view takeMeridiem(std::string_view& text) {
    constexpr std::array<std::pair<std::string_view, std::string_view>, 6> forms{
        {{"a.m.", "AM"}, {"p.m.", "PM"}, {"a.m", "AM"}, {"p.m", "PM"}, {"am", "AM"}, {"pm", "PM"}}};
    for (const auto& [form, spoken] : forms) {
        if (!text.ends_with(form)) continue;
        text = trim(text.substr(0, text.size() - form.size()));
        return spoken;
    }
    return {};
}

// Two colon fields are a time of day and three are spoken as hours, minutes and seconds. Hours run
// from 0 to 23 even with AM or PM, so "15:00 pm" gives "fifteen PM".
std::optional<std::string> clock(std::string_view core, bool meridiem) {
    if (core.find(':') != std::string_view::npos) {
        const auto fields = spell_colon_time(core);
        if (!fields) return std::nullopt;
        const auto& f = *fields;
        if (f.size() == 2 && f[0] <= 23 && f[1] <= 59) return spell_hour_minute(f[0], f[1], !meridiem);
        if (f.size() == 3 && f[0] <= 23 && f[1] <= 59 && f[2] <= 59)
            return unit(f[0], "hour") + " " + unit(f[1], "minute") + " and " + unit(f[2], "second");
        return std::nullopt;
    }
    // Without a colon, AM or PM must mark the text as a time; otherwise "3" or "3.05" could be any
    // number. "3.05 pm" is read as "three oh five PM".
    if (!meridiem) return std::nullopt;
    if (const auto point = core.find('.'); point != std::string_view::npos) {
        const auto hour = parse_u32(core.substr(0, point));
        const auto minute = parse_u32(core.substr(point + 1));
        if (!inRange<std::uint32_t>(hour, 0, 23) || !inRange<std::uint32_t>(minute, 0, 59)) return std::nullopt;
        return spell_hour_minute(*hour, *minute, false);
    }
    const auto hour = parse_u32(core);
    if (!inRange<std::uint32_t>(hour, 0, 23)) return std::nullopt;
    return said(*hour);
}

} // namespace

std::string spell_hour_minute(std::uint32_t hour, std::uint32_t minute, bool oclock) {
    // "o'clock" is left out when AM or PM follows: "three o'clock" but "three PM".
    if (minute == 0) return oclock ? said(hour) + " o'clock" : said(hour);
    return said(hour) + (minute <= 9 ? " oh " : " ") + said(minute);
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    const auto value = parseInt64Digits(trim(text));
    return value ? narrow<std::uint32_t>(*value) : std::nullopt;
}

// Gives numbers, not words, and checks neither their ranges nor how many there are; clock does
// both.
std::optional<std::vector<std::uint32_t>> spell_colon_time(std::string_view core) {
    std::vector<std::uint32_t> fields;
    for (auto text : splitAt(core, ":")) {
        const auto field = parse_u32(text);
        if (!field) return std::nullopt;
        fields.push_back(*field);
    }
    return fields;
}

std::optional<std::string> parse(std::string_view text) {
    const auto lowered = lower(trim(text));
    // rest is a view into lowered, which therefore has to stay alive until clock has run.
    std::string_view rest = lowered;
    const auto zone = takeZone(rest);
    const auto meridiem = takeMeridiem(rest);
    auto time = clock(rest, !meridiem.empty());
    if (!time) return std::nullopt;
    if (!meridiem.empty()) *time += " " + std::string(meridiem);
    if (!zone.empty()) *time += " " + std::string(zone);
    return time;
}

} // namespace lextide::tn::en::time
