/*
 * Checks the text side of vocabulary matching: edit distance over perceived characters, tree
 * search within a distance, normalisation, similarity, the spellings a term may take, and
 * capitalisation of a replacement. Normalisation underlies much of it, since the expected forms
 * are compared and deduplicated in their normal form. Non-ASCII input is written as UTF-8 byte
 * escapes, so the cases do not depend on how the source is stored.
 */
#include "Norvox/Vocabulary/BKTree.hpp"
#include "Norvox/Vocabulary/StringUtils.hpp"
#include "Norvox/Vocabulary/WordBoundary.hpp"
#include "tests/Norvox/Vocabulary/RescorerFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace norvox {
namespace {

using R = VocabularyRescorer;
using Strings = std::vector<std::string>;

TEST(StringUtils, CountsEditsOverUserPerceivedCharacters) {
    struct Case {
        std::string a, b;
        int distance;
    };
    // A swap of neighbours costs 2, as there is no transposition step, and case counts as a
    // difference. Canonically equal spellings have distance 0, so neither bytes nor code points
    // are what is compared.
    for (const auto& c : std::vector<Case>{
             {"", "", 0},
             {"", "abc", 3},
             {"abc", "", 3},
             {"kitten", "sitten", 1},
             {"kitten", "kittens", 1},
             {"same", "same", 0},
             {"ab", "ba", 2},
             {"a", "A", 1},
             {"caf\xC3\xA9", "cafe\xCC\x81", 0},           // precomposed é against e + combining acute
             {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", "x", 1}, // a flag is one character
         }) {
        SCOPED_TRACE(c.a + " / " + c.b);
        EXPECT_EQ(StringUtils::levenshteinDistance(c.a, c.b), c.distance);
    }
    EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{1, 2, 3}, std::vector<int>{1, 3}), 1);
}

TEST(BKTree, FindsTermsWithinADistanceWhateverTheQuerysCase) {
    // Two terms differ only in case and one is entered twice. All five must be kept, although
    // equal lower-case texts are at distance 0 from each other.
    const BKTree tree({vocabtest::term("Kubernetes"), vocabtest::term("kubernetes"), vocabtest::term("Kubectl"),
                       vocabtest::term("Helm"), vocabtest::term("Helm")});
    EXPECT_EQ(tree.count(), 5u);
    auto texts = [&](std::string_view query, int distance) {
        Strings found;
        for (const auto& result : tree.search(query, distance))
            found.push_back(result.term.text());
        // Sorted because the order in which the tree yields its results is not part of what is
        // tested.
        std::sort(found.begin(), found.end());
        return found;
    };
    EXPECT_EQ(texts("KUBERNETES", 0), (Strings{"Kubernetes", "kubernetes"}));
    EXPECT_EQ(texts("helm", 0), (Strings{"Helm", "Helm"}));
    EXPECT_EQ(texts("helm", -1), Strings{});
    EXPECT_EQ(texts("kubernete", 1), (Strings{"Kubernetes", "kubernetes"}));
    // Three insertions turn kube into kubectl, while kubernetes needs six and helm is four
    // substitutions away.
    EXPECT_EQ(texts("kube", 3), (Strings{"Kubectl"}));
    // The three dots are three edits, one more than the limit of 2, so the query is not stripped
    // of punctuation.
    EXPECT_EQ(texts("h.e.l.m", 2), Strings{}); // punctuation counts
    EXPECT_EQ(texts("completely different", 3), Strings{});
    const auto result = tree.search("kubernetez", 1);
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0].distance, 1);
    EXPECT_EQ(result[0].normalizedText, "kubernetes");
    const BKTree empty({});
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_TRUE(empty.search("x", 5).empty());
}

TEST(VocabularyRescorerText, NormalisesToLettersNumbersApostrophesAndHyphens) {
    struct Case {
        std::string text, normalized;
    };
    // Removed characters leave no gap, so AT&T becomes att, and blanks are collapsed after the
    // removal, so a lone full stop between words leaves one blank. A no-break space is removed
    // instead of being treated as a blank. Its literal is split because the b that follows would
    // be read as part of the hexadecimal escape.
    for (const auto& c : std::vector<Case>{
             {"  Hello,   World!  ", "hello world"},
             {"Dr. O'Neil-Smith", "dr o'neil-smith"},
             {"AT&T", "att"},
             {"Z\xC3\xBCrich 3D", "z\xC3\xBCrich 3d"},
             {"...", ""},
             {"foo\r\nbar", "foo bar"},
             {"a\xC2\xA0"
              "b",
              "ab"},
             {"a . b", "a b"},
             {"a - b", "a - b"},
             {"\xE2\x80\x9CQuote\xE2\x80\x9D", "quote"},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(R::normalizeForSimilarity(c.text), c.normalized);
    }
}

TEST(VocabularyRescorerText, SimilarityIsOneMinusTheRelativeDistance) {
    // Three edits over the longer length of 7 give about 0.57; the capital K costs nothing.
    EXPECT_FLOAT_EQ(R::stringSimilarity("Kitten", "sitting"), 1.0f - 3.0f / 7.0f);
    // Two empty texts count as equal, where the plain formula would divide 0 by 0.
    EXPECT_FLOAT_EQ(R::stringSimilarity("", ""), 1.0f);
    EXPECT_FLOAT_EQ(R::stringSimilarity("abc", ""), 0.0f);
    EXPECT_FLOAT_EQ(R::stringSimilarity("Hello", "HELLO"), 1.0f);
}

TEST(VocabularyRescorerText, FormsKeepTheFirstOfEachNormalForm) {
    // The first two aliases normalise to foo, which the term already holds, and the last one to
    // nothing, so only Bar Baz is added. The number is the count of words, and the alias spelling
    // is empty for the term's own form.
    const auto forms = R::normalizedForms("Foo", {"foo", "F.O.O.", "Bar Baz", "!!"});
    EXPECT_EQ(forms, (std::vector<NormalizedForm>{{"foo", 1, std::nullopt}, {"bar baz", 2, "Bar Baz"}}));
    // Every vocabulary entry spelled like the term lends its aliases, in vocabulary order.
    const auto withTwins =
        vocabtest::rescorer({vocabtest::term("Kube", {"kewb"}), vocabtest::term("kube", {"koob", "Kube Ctl"})});
    // The term's own alias comes last, after those lent by the vocabulary. Kube and kube both
    // match KUBE because they are compared in normal form.
    EXPECT_EQ(withTwins.buildNormalizedForms(vocabtest::term("KUBE", {"cube"})),
              (std::vector<NormalizedForm>{{"kube", 1, std::nullopt},
                                           {"kewb", 1, "kewb"},
                                           {"koob", 1, "koob"},
                                           {"kube ctl", 2, "Kube Ctl"},
                                           {"cube", 1, "cube"}}));
    // Built from the vocabulary alone, so cube, an alias of the term passed in above, is not in
    // it.
    const auto set = withTwins.buildVocabularyNormalizedSet();
    EXPECT_EQ(set, (std::unordered_set<std::string>{"kube", "kewb", "koob", "kube ctl"}));
}

TEST(VocabularyRescorerText, CapitalisationFollowsTheFirstCharacterOnly) {
    struct Case {
        std::string original, replacement, result;
    };
    // The first letter is only ever raised, never lowered, so Word stays as it is after hello, and
    // an all-capital original does not spread its capitals. If either text is empty the
    // replacement is returned unchanged.
    for (const auto& c : std::vector<Case>{
             {"Kubernetes", "kubectl", "Kubectl"},
             {"kubernetes", "kubectl", "kubectl"},
             {"Hello", "iPhone", "IPhone"},
             {"Hello", "McDonald", "McDonald"},
             {"HELLO", "word", "Word"},
             {"hello", "Word", "Word"},
             {"", "word", "word"},
             {"Word", "", ""},
             {"\xC3\x89"
              "cole",
              "\xC3\x9F"
              "x",
              "SSx"}, // ß upper-cases to two letters
         }) {
        SCOPED_TRACE(c.original + " / " + c.replacement);
        EXPECT_EQ(R::preserveCapitalization(c.original, c.replacement), c.result);
    }
}

TEST(WordBoundary, StripsOneMarkerOrBlank) {
    // Only the first of two markers is removed; the second stays as part of the text.
    EXPECT_EQ(stripWordBoundaryPrefix("\xE2\x96\x81\xE2\x96\x81hi"), "\xE2\x96\x81hi");
    EXPECT_EQ(stripWordBoundaryPrefix(" hi"), "hi");
    EXPECT_EQ(stripWordBoundaryPrefix("hi"), "hi");
    EXPECT_FALSE(isWordBoundary(""));
    EXPECT_TRUE(isWordBoundary(" "));
}

} // namespace
} // namespace norvox
