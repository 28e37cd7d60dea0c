#include "Norvox/TTS/Chatterbox/ChatterboxTokenizer.hpp"
#include "Norvox/TTS/Chatterbox/ChatterboxError.hpp"
#include "tests/support/ChatterboxFixtures.hpp"
#include "tests/support/Failures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using norvox::ChatterboxError;
using norvox::ChatterboxTokenizer;
using testsupport::failureOf;
using Ids = std::vector<std::int64_t>;

namespace {

std::string malformed(const std::string& json) {
    return failureOf<ChatterboxError>([&] { ChatterboxTokenizer::fromJson(json); });
}

} // namespace

TEST(ChatterboxTokenizer, PuncNormTidiesOneLine) {
    struct Case {
        std::string input, output;
    };
    for (const auto& c : {
             Case{"", "You need to add some text for me to talk."},
             Case{"   ", "."},
             Case{"hello world", "Hello world."},
             Case{"hello...", "Hello,"},
             Case{"wait - what", "Wait, what."},
             Case{"x : y", "X, y."},
             Case{"a;b", "A, b."},
             Case{"ok!  ", "Ok!"},
             Case{"  hello", "hello."},
             Case{"\u201Chi\u201D", "\"hi\"."},
             Case{"tab\tand\nline  breaks", "Tab and line breaks."},
             Case{"\u00E9t\u00E9 \u2014 long\u2026", "\u00C9t\u00E9 - long,"},
             Case{"it\u2019s", "It's."},
             Case{"\u4F60\u597D\u3002", "\u4F60\u597D\u3002"},
             Case{"\u4F60\u597D\uFF1F", "\u4F60\u597D\uFF1F"},
         }) {
        EXPECT_EQ(ChatterboxTokenizer::puncNorm(c.input), c.output) << c.input;
    }
}

TEST(ChatterboxTokenizer, EncodesLanguageTagBlanksAndMergedPieces) {
    const auto tokenizer = ChatterboxTokenizer::fromJson(testsupport::chatterbox::tokenizerJson());
    EXPECT_EQ(tokenizer.encode("Hi there", "EN"), (Ids{2, 20, 4, 23}));
    EXPECT_EQ(tokenizer.encode("hi.", "de"), (Ids{3, 20, 30}));
    // Added tokens are tried longest first; "[SPACE]" inside the text is one token too.
    ASSERT_EQ(tokenizer.addedTokens().front().content, "[SPACE]");
    // An unknown language tag is no added token: its pieces are encoded as text.
    EXPECT_EQ(tokenizer.encode("hi", "xx"), (Ids{1, 1, 1, 1, 20}));
    // A tab produces no id; an unknown scalar maps to [UNK].
    EXPECT_EQ(tokenizer.encode("hi\thi", "en"), (Ids{2, 20, 20}));
    EXPECT_EQ(tokenizer.encode("q", "en"), (Ids{2, 1}));
}

TEST(ChatterboxTokenizer, MergesRunOverScalarsByRank) {
    const auto tokenizer = ChatterboxTokenizer::fromJson(R"({"model": {
        "vocab": {"[": 5, "x": 6, "e": 7, "\u0301": 8, "ab": 9, "a": 10, "b": 11, "c": 12, "bc": 13},
        "merges": [["a", "b", "c"], 42, "b c", ["a", "b"]]}})");
    EXPECT_EQ(tokenizer.unkId(), 1);
    // With no added tokens "[en]" is text too, and a "[" is a run of non-word characters ("][" here).
    EXPECT_EQ(tokenizer.encode("[x", "en"), (Ids{5, 7, 1, 1, 5, 6}));
    // Precomposed é decomposes into two symbols; no merge joins them.
    EXPECT_EQ(tokenizer.encode("\u00E9", "en").back(), 8);
    EXPECT_EQ(tokenizer.encode("\u00C9", "en"), (Ids{5, 7, 1, 1, 7, 8}));
    // The two skipped elements still use ranks 0 and 1: "b c" (2) beats "a b" (3).
    EXPECT_EQ(tokenizer.encode("abc", "en"), (Ids{5, 7, 1, 1, 10, 13}));
    EXPECT_EQ(tokenizer.encode("ab", "en"), (Ids{5, 7, 1, 1, 9}));

    // After the added language tag, a "[" that starts no added token is a piece of its own:
    // the merge "[ x" never sees the two together.
    const auto bracket = ChatterboxTokenizer::fromJson(R"({"model": {"vocab": {"[": 5, "x": 6, "[x": 7},
        "merges": ["[ x"]}, "added_tokens": [{"content": "[en]", "id": 2}]})");
    EXPECT_EQ(bracket.encode("[x", "en"), (Ids{2, 5, 6}));

    const auto noMerges = ChatterboxTokenizer::fromJson(R"({"model": {"vocab": {"[UNK]": 3, "a": 4}}})");
    EXPECT_EQ(noMerges.encode("aa", "en"), (Ids{3, 3, 3, 3, 4, 4}));
}

TEST(ChatterboxTokenizer, ConstructionAndValidationNameTheOffendingEntry) {
    const std::string prefix = "Chatterbox asset is malformed: ";
    EXPECT_EQ(malformed(R"({"vocab": {}})"), prefix + "tokenizer json missing model.vocab");
    EXPECT_EQ(malformed(R"({"model": {"vocab": []}})"), prefix + "tokenizer json missing model.vocab");
    for (const char* value : {"3.5", "\"3\"", "18446744073709551615"}) {
        EXPECT_EQ(malformed(std::string(R"({"model": {"vocab": {"a": )") + value + "}}}"),
                  prefix + "tokenizer json: non-integer id for vocab entry 'a'")
            << value;
    }
    EXPECT_EQ(malformed(R"({"model": {"vocab": {}}, "added_tokens": [{"content": "[x]"}]})"),
              prefix + "tokenizer json: malformed added_tokens entry");
    // An array that is not all objects is no list of added tokens.
    EXPECT_TRUE(ChatterboxTokenizer::fromJson(R"({"model": {"vocab": {}}, "added_tokens": [{"id": 1}, 2]})")
                    .addedTokens()
                    .empty());
    EXPECT_ANY_THROW(ChatterboxTokenizer::fromJson("{"));

    const auto tokenizer = ChatterboxTokenizer::fromJson(testsupport::chatterbox::tokenizerJson());
    tokenizer.validate(2454);
    tokenizer.validate(31);
    EXPECT_EQ(failureOf<ChatterboxError>([&] { tokenizer.validate(30); }),
              prefix + "tokenizer vocab id 30 for '.' outside 0..<30");
    const auto added = ChatterboxTokenizer::fromJson(
        R"({"model": {"vocab": {"a": 0}}, "added_tokens": [{"content": "[big]", "id": 2454}]})");
    EXPECT_EQ(failureOf<ChatterboxError>([&] { added.validate(2454); }),
              prefix + "tokenizer added-token id 2454 for '[big]' outside 0..<2454");
    const auto unknown = ChatterboxTokenizer::fromJson(R"({"model": {"vocab": {"[UNK]": -1}}})");
    EXPECT_EQ(failureOf<ChatterboxError>([&] { unknown.validate(10); }),
              prefix + "tokenizer vocab id -1 for '[UNK]' outside 0..<10");
    const auto defaultUnknown = ChatterboxTokenizer::fromJson(R"({"model": {"vocab": {"a": 0}}})");
    EXPECT_EQ(failureOf<ChatterboxError>([&] { defaultUnknown.validate(1); }),
              prefix + "tokenizer [UNK] id 1 out of range");
}
