// Every written-to-spoken rule fed hostile text: long digit runs, lone separators, unpaired
// '@', mixed scripts. Each must decline or give a well-formed reading: valid UTF-8, no white
// space at either end, no run of two spaces.
#include "Lextide/src/lib/tn_driver.hpp"
#include "Lextide/src/tn/en/address.hpp"
#include "Lextide/src/tn/en/cardinal.hpp"
#include "Lextide/src/tn/en/date.hpp"
#include "Lextide/src/tn/en/decimal.hpp"
#include "Lextide/src/tn/en/electronic.hpp"
#include "Lextide/src/tn/en/fraction.hpp"
#include "Lextide/src/tn/en/math.hpp"
#include "Lextide/src/tn/en/measure.hpp"
#include "Lextide/src/tn/en/money.hpp"
#include "Lextide/src/tn/en/ordinal.hpp"
#include "Lextide/src/tn/en/range.hpp"
#include "Lextide/src/tn/en/roman.hpp"
#include "Lextide/src/tn/en/serial.hpp"
#include "Lextide/src/tn/en/telephone.hpp"
#include "Lextide/src/tn/en/time.hpp"
#include "Lextide/src/tn/en/whitelist.hpp"
#include "Lextide/src/tn/en/word.hpp"
#include "platform/core/Unicode.hpp"

#include <gtest/gtest.h>

namespace lextide::tn {
namespace {

using Rule = std::optional<std::string> (*)(std::string_view);

// Validity is tested first, so trimmed and find run on valid UTF-8 alone. Comparing with the
// trimmed copy shows that there was nothing to cut at either end. An empty reading has nothing to
// trim either, so this check does not rule it out.
bool wellFormed(const std::string& spoken) {
    return platform::unicode::isValidUtf8(spoken) && spoken == platform::unicode::trimmed(spoken) &&
           spoken.find("  ") == std::string::npos;
}

} // namespace

TEST(WrittenRules, HostileInputDeclinesOrReadsCleanly) {
    // The table holds plain function pointers, so a rule fits in as long as its parse takes a
    // string_view and returns an optional string. A new rule gets no hostile input until it is
    // added here by hand; the name serves the failure message.
    const std::pair<const char*, Rule> rules[] = {
        {"whitelist", en::whitelist::parse}, {"math", en::math::parse},
        {"roman", en::roman::parse},         {"money", en::money::parse},
        {"measure", en::measure::parse},     {"address", en::address::parse},
        {"date", en::date::parse},           {"time", en::time::parse},
        {"fraction", en::fraction::parse},   {"electronic", en::electronic::parse},
        {"range", en::range::parse},         {"telephone", en::telephone::parse},
        {"ordinal", en::ordinal::parse},     {"decimal", en::decimal::parse},
        {"cardinal", en::cardinal::parse},   {"serial", en::serial::parse},
        {"word", en::word::parse},
    };
    // An unsigned 128-bit value has at most 39 digits, so 400 nines overflow whatever integer a
    // rule may convert to.
    const std::string longDigits(400, '9');
    // The long runs carry the marks that lead into different rules, such as "th", "$", " km" and
    // ":". The escaped texts bring in a no-break space between number and unit, Arabic-Indic
    // digits and letters outside ASCII, where code that works byte by byte could cut a character
    // in half.
    const std::string hostile[] = {
        longDigits,
        longDigits + "th",
        "$" + longDigits,
        longDigits + " km",
        longDigits + "/" + longDigits,
        longDigits + "-" + longDigits,
        longDigits + ":" + longDigits,
        longDigits + " BC",
        "123 " + longDigits + " St",
        "-",
        "/",
        "+",
        "x",
        ":",
        ".",
        ",",
        "@",
        "'",
        "$",
        "#",
        "Q",
        "-/",
        "//",
        "..",
        "::",
        "a@",
        "@b",
        "a@@b.com",
        "a.@.b",
        "a.\u00E9@example.com",
        "x.\u00E9.com",
        "http://a..b",
        "\u0416\u0436 5 km",
        "5\u00A0km",
        "\u0661\u0662:\u0663\u0664",
        "\u4E00.com",
        "caf\u00E9@example.com",
        "\u00A3\u20AC5",
        "5\u00B0",
        "\u00B0C",
        "mid-mid-1990s",
        "1/2/3/4",
        "1 1 1/2",
        "X" + std::string(200, 'I'),
        "Chapter " + std::string(200, 'M'),
    };
    // Text shaped for one rule goes to the others as well, because a rule must also cope with
    // input that it does not know.
    for (const auto& [name, rule] : rules) {
        for (const auto& text : hostile) {
            // Declining passes without a check. The words of a reading are not pinned here, just
            // their form; the tables in the other tests pin the words.
            if (auto spoken = rule(text)) {
                EXPECT_TRUE(wellFormed(*spoken)) << name << ": " << text << " -> " << *spoken;
            }
        }
    }
    // The sentence driver has no way to decline, so its result is always checked, though for valid
    // UTF-8 alone and not for spacing. The limit of 16 words is longer than any text here, so a
    // whole text may be tried as one span.
    for (const auto& text : hostile)
        EXPECT_TRUE(platform::unicode::isValidUtf8(lextide::tn_normalize_sentence_with_max_span(text, 16))) << text;
}

} // namespace lextide::tn
