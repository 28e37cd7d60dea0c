/*
 * Pins how custom vocabulary terms are read, cleaned and written. A single term comes first, in
 * its constructor and its JSON form, then the sanitiser by itself, then the text and JSON formats,
 * and last the loader that picks a format from a file's content. Rules met early come back later:
 * the clamped threshold reappears in parsed JSON, and the sanitiser's warnings reappear there as
 * log messages.
 */
#include "Norvox/Vocabulary/CustomVocabularyConfig.hpp"
#include "Norvox/Vocabulary/CustomVocabularyContext.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "platform/core/PlatformError.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace norvox {
namespace {

using Strings = std::vector<std::string>;

// Gives the aliases as an optional, so that comparing with a list checks presence and content at
// once: an absent list is unequal even to an empty one.
std::optional<Strings> aliasesOf(const CustomVocabularyTerm& term) { return term.aliases(); }

// The threshold is forced into 0 to 1 on construction: 1.7 becomes 1, -0.2 becomes 0, and NaN
// becomes 0 too. An absent threshold stays absent and so can be told from a given 0.
TEST(CustomVocabularyTerm, ClampsItsThresholdAndDerivesTheLowerCasedText) {
    struct Case {
        std::optional<float> given;
        std::optional<float> stored;
    };
    for (const auto& c : {Case{1.7f, 1.0f}, Case{-0.2f, 0.0f}, Case{0.4f, 0.4f},
                          Case{std::numeric_limits<float>::quiet_NaN(), 0.0f}, Case{std::nullopt, std::nullopt}}) {
        EXPECT_EQ(
            CustomVocabularyTerm("x", std::nullopt, std::nullopt, std::nullopt, std::nullopt, c.given).minSimilarity(),
            c.stored);
    }
    // The literals are split because a hex escape swallows all hex digits that follow, here the B
    // and E of "BER". Lower-casing reaches beyond ASCII: the two bytes C3 9C become C3 BC.
    EXPECT_EQ(CustomVocabularyTerm("\xC3\x9C"
                                   "BER Straße")
                  .textLowercased(),
              "\xC3\xBC"
              "ber straße");
}

// A field that was not given leaves no key at all, as ctcTokenIds does here. The values 2.5 and
// 0.5 are exact in binary, so going from float to JSON's double changes nothing.
TEST(CustomVocabularyTerm, CodesOnlyThePresentKeys) {
    const CustomVocabularyTerm term("Kube", 2.5f, Strings{"kubes"}, std::vector<int>{7}, std::nullopt, 0.5f);
    const auto json = term.toJson();
    EXPECT_EQ(
        json,
        (platform::Json{
            {"text", "Kube"}, {"weight", 2.5}, {"aliases", {"kubes"}}, {"tokenIds", {7}}, {"minSimilarity", 0.5}}));
    EXPECT_EQ(CustomVocabularyTerm::fromJson(json), term);
    // Nulls are absent; an unknown key that looks like the derived field is ignored.
    const auto decoded = CustomVocabularyTerm::fromJson(
        {{"text", "Ab"}, {"weight", nullptr}, {"textLowercased", "zz"}, {"ctcTokenIds", {1, 2}}});
    // The lower-cased text is worked out from "Ab", so a stored "zz" cannot make the two disagree.
    EXPECT_EQ(decoded.textLowercased(), "ab");
    EXPECT_FALSE(decoded.weight());
    EXPECT_EQ(decoded.ctcTokenIds(), (std::vector<int>{1, 2}));
    // The text is required, and types are strict: 1.5 is no token id, 3000000000 exceeds the
    // 2147483647 a 32-bit int can hold, and 1e300 is beyond the range of a float. These throw
    // instead of being rounded or cut.
    for (const auto& bad :
         {platform::Json{{"weight", 1}}, platform::Json{{"text", 3}}, platform::Json{{"text", "a"}, {"aliases", "b"}},
          platform::Json{{"text", "a"}, {"tokenIds", {1.5}}},
          platform::Json{{"text", "a"}, {"tokenIds", {3000000000LL}}},
          platform::Json{{"text", "a"}, {"weight", 1e300}}}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_THROW(CustomVocabularyTerm::fromJson(bad), platform::PlatformError);
    }
}

// Sanitising changes a term only where it holds control characters; the other findings are mere
// warnings. A term may come out empty, as "\t\n" does, and the caller has to deal with that. The
// hyphen of "O'Neil-Smith" raises no warning, so it is the digit in "GPT-4" that accounts for both
// of its warnings.
TEST(CustomVocabularyContext, SanitisingWarnsInOrderAndDeletesWhiteSpaceOnlyAfterControls) {
    struct Case {
        std::string text;
        std::string sanitized;
        Strings warnings;
    };
    for (const auto& c : std::vector<Case>{
             {"Kubernetes", "Kubernetes", {}},
             {"O'Neil-Smith  ", "O'Neil-Smith  ", {}}, // blanks stay without control characters
             {"caf\xC3\xA9", "caf\xC3\xA9", {"contains diacritics - consider adding ASCII alias"}},
             {"GPT-4", "GPT-4", {"contains numbers", "contains unusual characters"}},
             {"a\tb", "ab", {"contains control characters"}},
             {"a b\xE2\x80\x8B\nc",
              "a b\xE2\x80\x8B"
              "c",
              {"contains control characters", "contains unusual characters"}},
             {"AT&T", "AT&T", {"contains unusual characters"}},
             {"\t\n", "", {"contains control characters"}},
         }) {
        SCOPED_TRACE(c.text);
        const auto result = CustomVocabularyContext::sanitizeVocabularyTerm(c.text);
        EXPECT_EQ(result.sanitized, c.sanitized);
        // Compares the whole list, so the order of the warnings is part of the contract.
        EXPECT_EQ(result.warnings, c.warnings);
    }
}

// The first colon ends the term, so "x:y:z" has the one alias "y:z", and blank aliases between
// commas are dropped. A "#" opens a comment only as the first character after any blanks, which
// keeps "C# language" a term. A line with nothing before its colon gives no term, and a lone
// carriage return ends a line just as a newline does.
TEST(CustomVocabularyContext, TextFormatReadsTermsAliasesAndComments) {
    const auto context = CustomVocabularyContext::parseSimpleFormat("# comment\n"
                                                                    "a: b, ,c\r\n"
                                                                    "x:y:z\n"
                                                                    "  #also a comment\n"
                                                                    "C# language\n"
                                                                    "ends here:\n"
                                                                    ":no term\n"
                                                                    "\xE2\x80\xA8\v\f"
                                                                    "tab\tbefore: \tq\t\r"
                                                                    "last");
    ASSERT_EQ(context.terms.size(), 6u);
    const auto& t = context.terms;
    EXPECT_EQ(t[0].text(), "a");
    EXPECT_EQ(aliasesOf(t[0]), (Strings{"b", "c"}));
    // The text format has no place for a weight, so its terms get this fixed one.
    EXPECT_EQ(t[0].weight(), 10.0f);
    EXPECT_EQ(aliasesOf(t[1]), (Strings{"y:z"}));
    EXPECT_EQ(t[2].text(), "C# language");
    EXPECT_EQ(t[3].text(), "ends here");
    // A colon with nothing after it leaves the aliases absent, not an empty list.
    EXPECT_FALSE(t[3].aliases());
    EXPECT_EQ(t[4].text(), "tabbefore"); // the tab is a control character inside the term
    EXPECT_EQ(aliasesOf(t[4]), (Strings{"q"}));
    EXPECT_EQ(t[5].text(), "last");
    EXPECT_EQ(context.minTermLength, 3);
    EXPECT_FLOAT_EQ(context.minSimilarity, 0.52f);
    // Bytes that are not UTF-8 reject the whole text, even though the first line is fine.
    EXPECT_THROW(CustomVocabularyContext::parseSimpleFormat("ok\n\xFF\xFE"), platform::PlatformError);
}

// Of the five terms given, the last two are empty after cleaning and are skipped without failing
// the rest.
TEST(CustomVocabularyContext, JsonFormatSanitisesLogsAndFillsDefaults) {
    testsupport::LogCapture log;
    const auto context = CustomVocabularyContext::parseJson(R"({
        "terms": [
            {"text": "Zürich", "aliases": ["Zurich", "\t"]},
            {"text": "GPT-4", "weight": 2, "tokenIds": [5], "ctcTokenIds": [6], "minSimilarity": 1.7},
            {"text": "in\tline", "minSimilarity": -0.2},
            {"text": ""},
            {"text": "\n"}
        ],
        "minSimilarity": 0.7, "alpha": 0.25})");
    ASSERT_EQ(context.terms.size(), 3u);
    // Aliases are cleaned too: the one holding just a tab is gone.
    EXPECT_EQ(aliasesOf(context.terms[0]), (Strings{"Zurich"}));
    EXPECT_EQ(context.terms[1].tokenIds(), (std::vector<int>{5}));
    EXPECT_EQ(context.terms[1].ctcTokenIds(), (std::vector<int>{6}));
    EXPECT_EQ(context.terms[1].minSimilarity(), 1.0f);
    EXPECT_EQ(context.terms[2].text(), "inline");
    EXPECT_EQ(context.terms[2].minSimilarity(), 0.0f);
    // Settings in the JSON win, and those left out get the defaults checked below.
    EXPECT_FLOAT_EQ(context.minSimilarity, 0.7f);
    EXPECT_FLOAT_EQ(context.alpha, 0.25f);
    EXPECT_FLOAT_EQ(context.minCtcScore, -12.0f);
    EXPECT_FLOAT_EQ(context.minCombinedConfidence, 0.54f);
    EXPECT_EQ(context.minTermLength, 3);
    // One message each for "Zürich", "GPT-4", "in\tline" and the empty text, and two for "\n",
    // which is warned about and then skipped, make six. They quote the text as it was before
    // cleaning.
    EXPECT_EQ(log.messagesContaining("Term '").size(), 6u);
    EXPECT_TRUE(log.contains("Term 'Zürich': contains diacritics - consider adding ASCII alias"));
    EXPECT_TRUE(log.contains("Term 'GPT-4': contains numbers, contains unusual characters"));
    EXPECT_TRUE(log.contains("Term 'in\tline': contains control characters"));
    EXPECT_TRUE(log.contains("Term '' is empty after sanitization, skipping"));
    EXPECT_TRUE(log.contains("Term '\n': contains control characters"));
    EXPECT_TRUE(log.contains("Term '\n' is empty after sanitization, skipping"));

    // Unlike an empty term, a broken structure is fatal: malformed JSON, no "terms", a term
    // without "text", and "terms" that is no array.
    for (const char* bad : {"{", R"({"alpha": 1})", R"({"terms": [{"weight": 1}]})", R"({"terms": {}})"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(CustomVocabularyContext::parseJson(bad), platform::PlatformError);
    }
}

// Blanks, tabs and line ends are passed over, and "{" then means JSON; anything else is read as
// text. That holds for "[" and for the first byte of a byte-order mark, so such files give odd
// terms and no error. An empty file gives no terms.
TEST(CustomVocabularyContext, TheFirstMeaningfulByteChoosesTheFormat) {
    testsupport::TempDir folder;
    struct Case {
        std::string content;
        std::size_t terms;
        std::string first;
    };
    for (const auto& c : std::vector<Case>{
             {" \t\r\n{\"terms\": [{\"text\": \"alpha\"}]}", 1, "alpha"},
             // A byte-order mark: a text line cut at its colon.
             {"\xEF\xBB\xBF{\"terms\": []}", 1, "\xEF\xBB\xBF{\"terms\""},
             {"[\"alpha\"]", 1, "[\"alpha\"]"},
             {"", 0, ""},
             {" \n\t", 0, ""},
         }) {
        SCOPED_TRACE(c.content);
        platform::files::writeAtomically(folder / "terms", c.content);
        const auto context =
            CustomVocabularyContext::loadVocabularyFile(folder / "terms", platform::files::FileSystem::standard());
        ASSERT_EQ(context.terms.size(), c.terms);
        if (c.terms > 0) {
            EXPECT_EQ(context.terms[0].text(), c.first);
        }
        EXPECT_EQ(context.minTermLength, 3);
    }
    // A missing file throws, so it cannot be mistaken for an empty vocabulary.
    EXPECT_THROW(
        CustomVocabularyContext::loadVocabularyFile(folder / "missing", platform::files::FileSystem::standard()),
        platform::PlatformError);
}

} // namespace
} // namespace norvox
