/*
 * Collects the faults of two JSON string tables as lines of text, going on after most faults so
 * that one run can report many. The main table goes first: its language list is read, each key's
 * texts are checked against that list, and the keys found are handed to the second table's check,
 * which reports those present in both. The two tables share one strict parse and one check of a
 * key's texts. The steps append to a single problem list, and a table whose outer shape is wrong
 * ends its own check early.
 */
#include "ParlixShell/Services/Check/StringTableCheck.hpp"

#include "platform/core/Json.hpp"
#include "platform/core/Unicode.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

namespace parlix {
namespace {

using platform::Json;

// Used as labels in the problem lines; the tables' text comes from the caller, and nothing is
// opened here.
constexpr const char* mainName = "strings.json";
constexpr const char* secondName = "pending-strings.json";
// What would end the raw string literal a table is compiled into.
constexpr std::string_view literalEnd = ")json\"";

using Problems = std::vector<std::string>;

// The JSON value of `text`, or nothing (with the problem noted) when it does not parse or
// writes a key twice in one object (the parser would silently keep the last one).
std::optional<Json> parseStrictly(std::string_view text, const char* table, Problems& problems) {
    // Each open object: the keys seen in it and the name of its last key.
    struct Open {
        std::set<std::string> keys;
        std::string last;
    };
    // A stack of the objects open at this point of the parse, innermost last. Arrays add nothing
    // to it, so a key belongs to the entry at the back.
    std::vector<Open> objects;
    std::vector<std::string> duplicates;
    Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start) objects.emplace_back();
        if (event == Json::parse_event_t::object_end && !objects.empty()) objects.pop_back();
        if (event == Json::parse_event_t::key && !objects.empty()) {
            auto key = parsed.get<std::string>();
            if (!objects.back().keys.insert(key).second) {
                // Names the enclosing key too. For {"strings": {"a.b": {"en": "x", "en": "y"}}}
                // three objects are open at the second "en"; the one below the top last saw "a.b",
                // so the note reads "a.b en".
                auto within = objects.size() > 1 ? objects[objects.size() - 2].last + " " : std::string();
                duplicates.push_back(within + key);
            }
            objects.back().last = std::move(key);
        }
        // True keeps the parsed value; false would drop it from the result.
        return true;
    };
    // The last argument turns exceptions off: a syntax error gives a discarded value instead.
    Json value = Json::parse(text, watch, false);
    if (value.is_discarded()) {
        problems.push_back(std::string(table) + ": not valid JSON");
        return std::nullopt;
    }
    // Duplicates are noted but do not end the check: the parsed value still goes on to the later
    // rules. Text that fails to parse gets only the syntax problem above.
    for (const auto& key : duplicates)
        problems.push_back(std::string(table) + ": " + key + ": written twice");
    return value;
}

// The "{name}" placeholders of a text, in order.
std::multiset<std::string> placeholdersOf(std::string_view text) {
    // Sorted, with repeats kept: two texts match when they use the same placeholders equally
    // often, wherever they stand, so translations may reorder them, but "{n} {n}" differs from
    // "{n}".
    std::multiset<std::string> found;
    for (std::size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
        // Stops at either brace, so an inner '{' abandons the outer one: "{a{b}" yields only
        // "{b}", and an unclosed "{a" yields nothing.
        auto close = text.find_first_of("{}", open + 1);
        if (close != std::string_view::npos && text[close] == '}') found.emplace(text.substr(open, close - open + 1));
    }
    return found;
}

std::string listed(const std::multiset<std::string>& placeholders) {
    std::string text;
    for (const auto& placeholder : placeholders)
        text += (text.empty() ? "" : " ") + placeholder;
    // The word keeps the message readable when one side has no placeholders, as in "placeholders
    // none, English has {n}".
    return text.empty() ? "none" : text;
}

// The problems of one key's texts: `texts` maps language codes to texts.
void checkTexts(const char* table, const std::string& key, const Json& texts, const std::set<std::string>& declared,
                Problems& problems) {
    auto where = [&](const std::string& code) { return std::string(table) + ": " + key + " [" + code + "]: "; };
    if (!texts.is_object()) {
        problems.push_back(std::string(table) + ": " + key + ": not an object of texts by language");
        return;
    }
    if (!texts.contains("en") || !texts.contains("ru")) {
        problems.push_back(std::string(table) + ": " + key + ": needs an English and a Russian text");
    }
    // Stays empty when English is missing or not a string. The placeholder comparison is then
    // skipped, since that fault gets its own line.
    std::optional<std::multiset<std::string>> english;
    if (auto found = texts.find("en"); found != texts.end() && found->is_string())
        english = placeholdersOf(found->get_ref<const std::string&>());
    for (const auto& [code, text] : texts.items()) {
        if (!declared.contains(code)) problems.push_back(where(code) + "not an interface language");
        if (!text.is_string()) {
            problems.push_back(where(code) + "not a text");
            continue;
        }
        const auto& value = text.get_ref<const std::string&>();
        if (!platform::unicode::isValidUtf8(value)) {
            problems.push_back(where(code) + "not valid UTF-8");
            continue;
        }
        if (platform::unicode::trimmed(value).empty()) problems.push_back(where(code) + "blank");
        // The parameter must be unsigned: as a signed char, UTF-8 bytes from 0x80 up would be
        // negative and count as below 0x20. Newline and tab are caught here too.
        if (std::any_of(value.begin(), value.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; }))
            problems.push_back(where(code) + "holds a control character");
        if (value.find(literalEnd) != std::string::npos) problems.push_back(where(code) + "holds )json\"");
        if (english && placeholdersOf(value) != *english) {
            problems.push_back(where(code) + "placeholders " + listed(placeholdersOf(value)) + ", English has " +
                               listed(*english));
        }
    }
}

// The declared interface languages, in order; notes what is wrong with the list.
std::vector<std::string> declaredLanguages(const Json& document, Problems& problems) {
    std::vector<std::string> codes;
    auto list = document.find("languages");
    if (list == document.end() || !list->is_array() || list->empty()) {
        problems.push_back(std::string(mainName) + ": \"languages\" is not a list of languages");
        return codes;
    }
    for (const auto& entry : *list) {
        // entry.end() stands for a missing member, so an entry that is no object, lacks a member
        // or has an empty or non-string one fails the same test below.
        auto code = entry.is_object() ? entry.find("code") : entry.end();
        auto name = entry.is_object() ? entry.find("name") : entry.end();
        if (code == entry.end() || !code->is_string() || code->get_ref<const std::string&>().empty() ||
            name == entry.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
            problems.push_back(std::string(mainName) + ": a language without a code or a name: " + entry.dump());
            continue;
        }
        const auto& text = code->get_ref<const std::string&>();
        // A repeated code is noted but not stored again, so the result keeps file order and holds
        // no duplicates.
        if (std::find(codes.begin(), codes.end(), text) != codes.end())
            problems.push_back(std::string(mainName) + ": language " + text + " is declared twice");
        else
            codes.push_back(text);
    }
    // Runs even when every entry was rejected, but not when the list itself is unusable, which
    // returned above with its single problem.
    for (const char* needed : {"en", "ru"}) {
        if (std::find(codes.begin(), codes.end(), needed) == codes.end())
            problems.push_back(std::string(mainName) + ": language " + needed + " is not declared");
    }
    return codes;
}

// The main table's keys, checked.
std::set<std::string> checkMain(std::string_view text, Problems& problems) {
    // Stays empty when the table cannot be read, and the second table's check then has no overlaps
    // to report.
    std::set<std::string> keys;
    auto document = parseStrictly(text, mainName, problems);
    if (!document) return keys;
    if (!document->is_object()) {
        problems.push_back(std::string(mainName) + ": not a JSON object");
        return keys;
    }
    auto codes = declaredLanguages(*document, problems);
    const std::set<std::string> declared(codes.begin(), codes.end());
    auto strings = document->find("strings");
    if (strings == document->end() || !strings->is_object()) {
        problems.push_back(std::string(mainName) + ": \"strings\" is not an object of keys");
        return keys;
    }
    for (const auto& item : strings->items()) {
        const std::string& key = item.key();
        const auto& texts = item.value(); // a named reference: lambdas may not capture structured bindings in clang
        // Recorded before the texts are checked, so a key with bad texts still clashes with the
        // same key in the second table.
        keys.insert(key);
        checkTexts(mainName, key, texts, declared, problems);
        // checkTexts has already noted this one.
        if (!texts.is_object()) continue;
        // With en, ru, de and fr declared, a key with en, ru and de is reported: it lacks fr and
        // has more than the two. When no language could be read, all_of over the empty list is
        // true and this rule stays silent.
        bool everyLanguage =
            std::all_of(codes.begin(), codes.end(), [&](const auto& code) { return texts.contains(code); });
        bool englishAndRussian = texts.size() == 2 && texts.contains("en") && texts.contains("ru");
        if (!everyLanguage && !englishAndRussian) {
            problems.push_back(std::string(mainName) + ": " + key +
                               ": has some languages but not all (only English and Russian may stand alone)");
        }
    }
    return keys;
}

// Here the keys stand at the top level of the document, with no "strings" member around them.
// Because only en and ru are passed as declared, a third language is reported even if the main
// table declares it.
void checkSecond(std::string_view text, const std::set<std::string>& mainKeys, Problems& problems) {
    auto document = parseStrictly(text, secondName, problems);
    if (!document) return;
    if (!document->is_object()) {
        problems.push_back(std::string(secondName) + ": not a JSON object");
        return;
    }
    const std::set<std::string> englishAndRussian = {"en", "ru"};
    for (const auto& [key, texts] : document->items()) {
        checkTexts(secondName, key, texts, englishAndRussian, problems);
        if (mainKeys.contains(key)) problems.push_back(std::string(secondName) + ": " + key + ": also in " + mainName);
    }
}

} // namespace

std::vector<std::string> StringTableCheck::problems(std::string_view mainTable, std::string_view secondTable) {
    Problems problems;
    auto mainKeys = checkMain(mainTable, problems);
    checkSecond(secondTable, mainKeys, problems);
    return problems;
}

} // namespace parlix
