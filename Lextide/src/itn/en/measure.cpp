/*
 * Reads a spoken quantity such as "five square meters" and writes it as a number and a unit
 * symbol. The public parse lower-cases and trims the text, tries the forms with a fixed ending or
 * a " per " in them, and falls back to a number followed by one unit. Both routes cut the text
 * into number words and unit words; the number goes to the decimal or cardinal rules, the unit is
 * looked up in constant tables. A piece that can't be read makes its route give nothing.
 */
#include "Lextide/src/itn/en/measure.hpp"

#include "Lextide/src/itn/en/cardinal.hpp"
#include "Lextide/src/itn/en/decimal.hpp"
#include "Lextide/src/lib/text.hpp"

#include <array>
#include <unordered_map>

namespace lextide::itn::en::measure {
namespace {

// Scanned in order, so "kilo watt hours" is found before "hours". Megawatts are "MW": the
// lower-case "mW" would be the milliwatt, 10^9 times smaller.
constexpr std::array<UnitMapping, 90> unitMappings{{
    {" kilo watt hours", "kWh"},
    {" giga watt hours", "gWh"},
    {" mega watt hours", "MWh"},
    {" watt hours", "Wh"},
    {" kilograms force", "kgf"},
    {" astronomical units", "au"},
    {" miles per hour", "mph"},
    {" kilometers per hour", "km/h"},
    {" square kilometers", "km\u00B2"},
    {" square kilometer", "km\u00B2"},
    {" square meters", "m\u00B2"},
    {" square meter", "m\u00B2"},
    {" square feet", "sq ft"},
    {" square foot", "sq ft"},
    {" square miles", "sq mi"},
    {" square mile", "sq mi"},
    {" cubic meters", "m\u00B3"},
    {" cubic meter", "m\u00B3"},
    {" cubic deci meters", "dm\u00B3"},
    {" cubic decimeters", "dm\u00B3"},
    {" peta bytes", "pb"},
    {" petabytes", "pb"},
    {" giga bytes", "gb"},
    {" gigabytes", "gb"},
    {" mega bytes", "mb"},
    {" megabytes", "mb"},
    {" kilo bytes", "kb"},
    {" kilobytes", "kb"},
    {" kilobits", "kb"},
    {" bytes", "b"},
    {" megawatts", "MW"},
    {" megawatt", "MW"},
    {" kilowatts", "kW"},
    {" kilowatt", "kW"},
    {" gigawatts", "gW"},
    {" watts", "W"},
    {" watt", "W"},
    {" horsepower", "hp"},
    {" gigabits per second", "gbps"},
    {" gigabit per second", "gbps"},
    {" megabits per second", "mbps"},
    {" megabit per second", "mbps"},
    {" degrees celsius", "\u00B0C"},
    {" degree celsius", "\u00B0C"},
    {" degrees fahrenheit", "\u00B0F"},
    {" degree fahrenheit", "\u00B0F"},
    {" kelvin", "K"},
    {" megahertz", "mhz"},
    {" kilohertz", "khz"},
    {" hertz", "hz"},
    {" milli volt", "mv"},
    {" millivolts", "mv"},
    {" volts", "v"},
    {" volt", "v"},
    {" mega siemens", "ms"},
    {" micrometers", "\u03BCm"},
    {" micrometer", "\u03BCm"},
    {" nanometers", "nm"},
    {" nanometer", "nm"},
    {" millimeters", "mm"},
    {" millimeter", "mm"},
    {" centimeters", "cm"},
    {" centimeter", "cm"},
    {" kilometers", "km"},
    {" kilometer", "km"},
    {" meters", "m"},
    {" meter", "m"},
    {" feet", "ft"},
    {" foot", "ft"},
    {" miles", "mi"},
    {" mile", "mi"},
    {" ounces", "oz"},
    {" ounce", "oz"},
    {" kilograms", "kg"},
    {" kilogram", "kg"},
    {" grams", "g"},
    {" gram", "g"},
    {" kilo liters", "kl"},
    {" milliliters", "ml"},
    {" milliliter", "ml"},
    {" liters", "l"},
    {" liter", "l"},
    {" c c", "cc"},
    {" hectares", "ha"},
    {" hectare", "ha"},
    {" hours", "h"},
    {" hour", "h"},
    {" lumens", "lm"},
    {" lumen", "lm"},
    {" percent", "%"},
}};

// Unit words consulted only when no table entry matches.
const std::unordered_map<std::string_view, std::string_view>& fallbackUnits() {
    // Keys are whole unit words without the leading space of the main table, because the lookup is
    // by equality and not by suffix. Seconds, minutes, the spelling "litre" and plain decimeters
    // have no row of their own above, so they work after " per " or " square " but not directly
    // after a number: "five seconds" alone yields nothing.
    static const std::unordered_map<std::string_view, std::string_view> table{{"foot", "ft"},
                                                                              {"feet", "ft"},
                                                                              {"mile", "mi"},
                                                                              {"miles", "mi"},
                                                                              {"hour", "h"},
                                                                              {"hours", "h"},
                                                                              {"gram", "g"},
                                                                              {"grams", "g"},
                                                                              {"meter", "m"},
                                                                              {"meters", "m"},
                                                                              {"liter", "l"},
                                                                              {"litre", "l"},
                                                                              {"liters", "l"},
                                                                              {"litres", "l"},
                                                                              {"second", "s"},
                                                                              {"seconds", "s"},
                                                                              {"minute", "min"},
                                                                              {"minutes", "min"},
                                                                              {"hectare", "ha"},
                                                                              {"hectares", "ha"},
                                                                              {"kilogram", "kg"},
                                                                              {"kilograms", "kg"},
                                                                              {"kilometer", "km"},
                                                                              {"kilometers", "km"},
                                                                              {"decimeter", "dm"},
                                                                              {"decimeters", "dm"},
                                                                              {"deci meter", "dm"},
                                                                              {"deci meters", "dm"},
                                                                              {"nanometer", "nm"},
                                                                              {"nanometers", "nm"},
                                                                              {"centimeter", "cm"},
                                                                              {"centimeters", "cm"},
                                                                              {"millimeter", "mm"},
                                                                              {"millimeters", "mm"},
                                                                              {"micrometer", "\u03BCm"},
                                                                              {"micrometers", "\u03BCm"},
                                                                              {"milliliter", "ml"},
                                                                              {"milliliters", "ml"}};
    return table;
}

// The written form of a spoken number part: decimals through the decimal rule, else a cardinal.
std::optional<std::string> convertNumber(std::string_view part) {
    // Trimming comes first so that a leading "point " is recognised. "two point five" and "point
    // five" go to the decimal rule, "twenty five" to the cardinal one; once a point is heard, a
    // decimal failure is final and the cardinal rule isn't tried.
    part = trim(part);
    if (part.find(" point ") != std::string_view::npos || part.starts_with("point ")) return decimal::parse(part);
    auto number = cardinal::words_to_int64(part);
    if (!number) return std::nullopt;
    return toDecimal(*number);
}

struct Power {
    std::string_view marker; // " square " or " cubic "
    std::string_view sign;   // ² or ³
    bool square;             // square feet and miles are written "sq ft" and "sq mi"
};

constexpr Power square{" square ", "\u00B2", true};
constexpr Power cubic{" cubic ", "\u00B3", false};

// The symbol of a squared or cubed unit: "m²", but "sq ft" and "sq mi" for feet and miles.
std::optional<std::string> poweredSymbol(std::string_view unitWords, const Power& power) {
    // "meters" gives "m" and then "m²"; "feet" gives "ft" and then "sq ft" under square, but "ft³"
    // under cubic, since the flag is set for square alone.
    const auto symbol = get_unit_symbol(unitWords);
    if (!symbol) return std::nullopt;
    if (power.square && (*symbol == "ft" || *symbol == "mi")) return "sq " + std::string(*symbol);
    return std::string(*symbol) + std::string(power.sign);
}

// "five meters per second": number and unit before the first " per ", the per-unit after it.
std::optional<std::string> perUnit(std::string_view l) {
    // The words after the split go through get_unit_symbol and so can use the fallback words:
    // "five meters per second" becomes ("5", "m") and "s", written "5 m/s". A rate whose first
    // half is no unit by itself, such as "gigabits per second", yields nothing here and is picked
    // up by the table scan in parse_number_and_unit.
    const auto at = l.find(" per ");
    if (at == std::string_view::npos) return std::nullopt;
    auto numberAndUnit = parse_number_and_unit(l.substr(0, at));
    auto per = get_unit_symbol(l.substr(at + 5));
    if (!numberAndUnit || !per) return std::nullopt;
    return numberAndUnit->first + " " + numberAndUnit->second + "/" + std::string(*per);
}

// "twenty per square meter" to "20 /m²".
std::optional<std::string> perPoweredUnit(std::string_view l, std::string_view marker, const Power& power) {
    // The caller must have found the marker in l already, as its position is used unchecked.
    // Everything up to the marker is read as a number, with no unit in between. Feet and miles get
    // the raised sign here too: "twenty per square foot" is "20 /ft²", unlike the "sq ft" of
    // poweredSymbol.
    const auto at = l.find(marker);
    auto number = convertNumber(l.substr(0, at));
    auto per = get_unit_symbol(l.substr(at + marker.size()));
    if (!number || !per) return std::nullopt;
    return *number + " /" + std::string(*per) + std::string(power.sign);
}

// Tries the one special form whose condition holds.
std::optional<std::string> specialForm(std::string_view l) {
    constexpr std::string_view milesPerHour = " miles per hour";
    constexpr std::string_view pressure = " kilograms force per square centimeter";
    // This test has to precede perUnit, which would split "sixty miles per hour" into "60 mi" and
    // "h" and write "60 mi/h".
    if (l.ends_with(milesPerHour)) {
        auto number = convertNumber(l.substr(0, l.size() - milesPerHour.size()));
        return number ? std::optional(*number + " mph") : std::nullopt;
    }
    // Tested before " per square ", whose rule would offer "five kilograms force" to the number
    // rules.
    if (l.ends_with(pressure)) {
        auto number = convertNumber(l.substr(0, l.size() - pressure.size()));
        return number ? std::optional(*number + " kgf/cm\u00B2") : std::nullopt;
    }
    // A text that contains one of these markers is settled by it: if perPoweredUnit yields
    // nothing, perUnit isn't tried, and parse moves on to the number-and-unit form.
    if (l.find(" per square ") != std::string_view::npos) return perPoweredUnit(l, " per square ", square);
    if (l.find(" per cubic ") != std::string_view::npos) return perPoweredUnit(l, " per cubic ", cubic);
    return perUnit(l);
}

} // namespace

std::span<const UnitMapping> get_unit_mappings() { return unitMappings; }

// Compares whole words, unlike the suffix scan in parse_number_and_unit. Each row is tried without
// its leading space, then also without its plural ending, so "kilo watt hour" matches the row "
// kilo watt hours" and gives "kWh". The returned view points into constant tables, not into the
// argument, so it outlives the text passed in.
std::optional<std::string_view> get_unit_symbol(std::string_view unit) {
    unit = trim(unit);
    for (const auto& mapping : unitMappings) {
        const auto spoken = mapping.spoken.substr(1);
        if (unit == spoken || unit == stripSuffixes(spoken, "s")) return mapping.symbol;
    }
    auto fallback = fallbackUnits().find(unit);
    if (fallback == fallbackUnits().end()) return std::nullopt;
    return fallback->second;
}

// Expects lower-cased text, as the matching is by exact letters. The first branch whose condition
// holds decides: miles per hour, then a power word, then the table. If its unit or number can't be
// read, the result is nothing.
std::optional<std::pair<std::string, std::string>> parse_number_and_unit(std::string_view text) {
    // The sign is taken off here and put back in front of the written number at the end, so the
    // number rules see "five" for "minus five".
    const bool negative = text.size() > 5 && text.starts_with("minus ");
    if (negative) text.remove_prefix(6);

    std::string_view numberPart;
    std::string unit;
    constexpr std::string_view milesPerHour = " miles per hour";
    if (text.ends_with(milesPerHour)) {
        numberPart = text.substr(0, text.size() - milesPerHour.size());
        unit = "mph";
    } else if (const auto* power = text.find(square.marker) != std::string_view::npos  ? &square
                                   : text.find(cubic.marker) != std::string_view::npos ? &cubic
                                                                                       : nullptr) {
        // The last occurrence splits the number from the unit words; they must name a unit.
        const auto at = text.rfind(power->marker);
        // Units without a powered row work this way: "five square centimeters" looks up
        // "centimeters", gets "cm" and then "cm²". The suffix scan below would match "
        // centimeters" and leave "five square" as the number.
        auto symbol = poweredSymbol(text.substr(at + power->marker.size()), *power);
        if (!symbol) return std::nullopt;
        numberPart = text.substr(0, at);
        unit = std::move(*symbol);
    } else {
        const UnitMapping* found = nullptr;
        // The first matching row wins, so a longer ending must stand above any shorter one it
        // contains: "sixty kilometers per hour" has to meet " kilometers per hour" before " hour".
        // A bare "kilometers" has no space before it and matches nothing.
        for (const auto& mapping : unitMappings) {
            if (text.ends_with(mapping.spoken)) {
                found = &mapping;
                break;
            }
        }
        if (found == nullptr) return std::nullopt;
        numberPart = text.substr(0, text.size() - found->spoken.size());
        unit = found->symbol;
    }
    auto number = convertNumber(numberPart);
    if (!number) return std::nullopt;
    return std::pair{(negative ? "-" : "") + *number, std::move(unit)};
}

std::optional<std::string> parse(std::string_view text) {
    const auto l = lowerTrimmed(text);
    // Special forms go first because the number-and-unit form cuts off just the last unit: from
    // "five grams per liter" it would leave "five grams per" as the number.
    if (auto special = specialForm(l)) return special;
    auto numberAndUnit = parse_number_and_unit(l);
    if (!numberAndUnit) return std::nullopt;
    return numberAndUnit->first + " " + numberAndUnit->second;
}

} // namespace lextide::itn::en::measure
