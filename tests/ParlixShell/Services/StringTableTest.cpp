/*
 * Checks the texts served by I18n::table() and PendingStrings::table() against lists kept here:
 * the language codes in order, the main-table keys that stay in two languages, and the
 * placeholders of each key. Both table tests pass their keys through expectWellFormed, so the same
 * text rules hold for both. The lists are separate copies of what the tables should contain, so a
 * new language, key or placeholder usually needs a change here as well.
 */
#include "ParlixShell/Services/I18n.hpp"
#include "ParlixShell/Services/PendingStrings.hpp"

#include "platform/core/Unicode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

using parlix::I18n;
using parlix::LocalizedTexts;
using parlix::PendingStrings;

namespace {

// The order counts: the list is compared as a sequence with I18n::languages(), and turned into a
// set only where a key's languages are checked.
const std::vector<std::string> interfaceCodes = {"en", "ru", "he", "es", "de", "fr", "pt", "it", "tr",
                                                 "pl", "uk", "zh", "ja", "ko", "ar", "fa", "hi"};

// Keys of the main table that carry English and Russian texts only.
const std::set<std::string> twoLanguageKeys = {
    "archive.tab.history",
    "archive.word.few",
    "archive.word.many",
    "archive.word.one",
    "dock.capture",
    "history.all",
    "menu.tape",
    "menu.tape_dir",
    "model.cleanup",
    "model.downloading.body",
    "model.downloading.title",
    "model.failed.body",
    "model.failed.title",
    "model.ready.body",
    "model.ready.title",
    "model.translate",
};

// Every key whose texts hold placeholders, with the placeholders; all other keys hold none.
const std::map<std::string, std::multiset<std::string>> placeholderKeys = {
    {"dock.screen.off", {"{name}"}},
    {"dock.screen.on", {"{name}"}},
    {"dock.source", {"{name}"}},
    {"lang.custom.hint", {"{name}"}},
    {"model.downloading.body", {"{name}", "{mb}"}},
    {"model.failed.body", {"{name}"}},
    {"model.ready.body", {"{name}"}},
    {"mt.download.option", {"{name}"}},
    {"screen.gone", {"{name}"}},
    {"target.soon", {"{name}"}},
    {"welcome.lang.soon", {"{name}"}},
    {"drafts.stuck", {"{count}"}},
    {"history.hidden", {"{shown}", "{hidden}"}},
    {"menu.cleanup", {"{state}"}},
    {"menu.restore.some", {"{n}"}},
    {"mic.failed", {"{why}"}},
    {"mt.download.failed", {"{why}"}},
    {"mt.download.manual", {"{files}", "{folder}"}},
    {"parakeet.failed", {"{why}"}},
    {"model.parakeet.downloading", {"{pct}"}},
    {"mt.download.progress", {"{pct}"}},
    {"parakeet.progress", {"{pct}"}},
    {"mt.download.consent", {"{host}"}},
    {"record.cap", {"{minutes}"}},
    {"trigger.shortcut.info", {"{command}", "{keys}"}},
    {"trigger.shortcut.done", {"{keys}"}},
    {"translate.value.on", {"{target}"}},
    {"model.fetch.progress", {"{file}", "{pct}"}},
    {"model.fetch.done", {"{file}"}},
    {"model.fetch.wait", {"{file}"}},
    {"model.parakeet.retry", {"{why}"}},
    {"model.missing", {"{file}", "{folder}", "{source}"}},
    {"model.missing.row", {"{file}"}},
};

// A multiset lets translations put placeholders in a different order but not change their number:
// {name} twice is not equal to {name} once.
std::multiset<std::string> placeholdersOf(const std::string& text) {
    // Matches a brace pair with no brace inside, so "{{n}}" gives "{n}" and an empty "{}" also
    // counts. It is static so that the expression is built once and not for each text.
    static const std::regex placeholder(R"(\{[^{}]*\})");
    std::multiset<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), placeholder); it != std::sregex_iterator(); ++it) {
        found.insert(it->str());
    }
    return found;
}

std::set<std::string> codesOf(const LocalizedTexts& texts) {
    std::set<std::string> codes;
    for (const auto& [code, text] : texts)
        codes.insert(code);
    return codes;
}

// Uses EXPECT throughout, so one run reports the faults of all texts, each traced by key and
// language code.
void expectWellFormed(const std::string& key, const LocalizedTexts& texts) {
    SCOPED_TRACE(key);
    // A key that is not listed must hold no placeholders, so a placeholder added to a text fails
    // here until the list names it.
    auto expected = placeholderKeys.contains(key) ? placeholderKeys.at(key) : std::multiset<std::string>{};
    for (const auto& [code, text] : texts) {
        SCOPED_TRACE(code);
        // Trimming serves only the test for blankness; spaces at the ends of a text are allowed,
        // and "history.raw" depends on that.
        EXPECT_FALSE(platform::unicode::trimmed(text).empty());
        EXPECT_TRUE(platform::unicode::isValidUtf8(text));
        EXPECT_EQ(placeholdersOf(text), expected);
        EXPECT_EQ(text.find_first_of("\n\r\t"), std::string::npos);
    }
}

TEST(StringTable, InterfaceLanguagesAreTheSeventeenInTheirOrder) {
    std::vector<std::string> codes;
    for (const auto& language : I18n::languages()) {
        codes.push_back(language.code);
        EXPECT_FALSE(language.name.empty());
    }
    EXPECT_EQ(codes, interfaceCodes);
    EXPECT_EQ(I18n::name("fa"), "فارسی");
}

// The exact size makes a lost or added key show up even when the remaining texts are well formed.
TEST(StringTable, MainTableKeysCarryAllLanguagesOrExactlyEnglishAndRussian) {
    const auto& table = I18n::table();
    EXPECT_EQ(table.size(), 115u);
    const std::set<std::string> all(interfaceCodes.begin(), interfaceCodes.end());
    const std::set<std::string> englishAndRussian = {"en", "ru"};
    for (const auto& [key, texts] : table) {
        EXPECT_EQ(codesOf(texts), twoLanguageKeys.contains(key) ? englishAndRussian : all) << key;
        expectWellFormed(key, texts);
    }
    // The loop above meets only keys that exist, so a listed key that was renamed or removed would
    // pass unnoticed without this check.
    for (const auto& key : twoLanguageKeys)
        EXPECT_TRUE(table.contains(key)) << key;
}

// This table has no exceptions: its keys carry English and Russian, no more and no less, and none
// of them may also be in the main table.
TEST(StringTable, SecondTableHasEnglishAndRussianAndSharesNoKey) {
    const auto& pending = PendingStrings::table();
    EXPECT_EQ(pending.size(), 89u);
    for (const auto& [key, texts] : pending) {
        EXPECT_EQ(codesOf(texts), (std::set<std::string>{"en", "ru"})) << key;
        EXPECT_FALSE(I18n::table().contains(key)) << key << " is in both tables";
        expectWellFormed(key, texts);
    }
    // The placeholder list serves both tables, so a key has to be in just one of them. This
    // catches stale entries, which expectWellFormed would never look up.
    for (const auto& [key, placeholders] : placeholderKeys) {
        EXPECT_TRUE(I18n::table().contains(key) || pending.contains(key)) << key;
    }
}

TEST(StringTable, SpecialTextsHoldTheirFixedParts) {
    for (const auto& [code, text] : I18n::table().at("history.raw")) {
        // The closing space is part of the text in every language. The blankness check trims its
        // input and would not notice if a translation lost it.
        EXPECT_TRUE(text.ends_with(" ")) << code;
    }
    for (const auto& [code, text] : I18n::table().at("history.hidden")) {
        // "history.jsonl" contains "history.json", so the first search alone would accept the
        // longer name; the second search rules it out.
        EXPECT_NE(text.find("history.json"), std::string::npos) << code;
        EXPECT_EQ(text.find("history.jsonl"), std::string::npos) << code;
    }
    for (const auto& [code, text] : I18n::table().at("history.tile.saved")) {
        EXPECT_NE(text.find("TOVREK"), std::string::npos) << code;
    }
    EXPECT_TRUE(I18n::table().contains("history.deleted"));
}

} // namespace
