/*
 * Checks the path from a tokenizer JSON document to the ids of a speech prompt and back to speech
 * codes. The tokenizer tests feed small inline documents to the parser to show which entries it
 * skips, which it refuses and where the split pattern comes from. The prompt tests mostly use the
 * shared fixture tokenizer, spell the expected prompt out id by id and compare it with the
 * builder's result. Most failures are compared as full message text, so rewording a message breaks
 * a test here.
 */
#include "Norvox/TTS/NeuTTS/NeuTtsBpeTokenizer.hpp"
#include "Norvox/TTS/NeuTTS/NeuTtsConstants.hpp"
#include "Norvox/TTS/NeuTTS/NeuTtsPrompt.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/NeuTtsFixtures.hpp"

#include <gtest/gtest.h>

using norvox::NeuTtsBpeTokenizer;
using norvox::NeuTtsConstants;
using norvox::NeuTtsPrompt;
using testsupport::failureOf;
using Ids = std::vector<std::int64_t>;
namespace fixtures = testsupport::neutts;

TEST(NeuTtsBpeTokenizer, ReadsWhatIsWellFormedAndSkipsTheRest) {
    // The value "x" is not an integer, 42 and ["x"] are not pairs, and <t> has no id. Those
    // entries drop out one by one while their neighbours stay.
    const auto tokenizer = NeuTtsBpeTokenizer::fromJson(R"({"model": {
        "vocab": {"a": 1, "b": 2, "ab": 3, "s": "x", "2": 4, "0": 5, "24": 6},
        "merges": [42, "a b", ["2", "4"], ["x"]]},
        "added_tokens": [{"content": "<s>", "id": 9}, {"content": "<t>"}, {"content": "<s>", "id": 10}]})");
    EXPECT_FALSE(tokenizer.vocab().contains("s"));
    // A merge's rank is its index in the raw list, gaps included: 42 uses up rank 0, so "a b" gets
    // 1, and the pair form ["2", "4"], joined by a space, gets 2.
    EXPECT_EQ(tokenizer.mergeRank().at("a b"), 1);
    EXPECT_EQ(tokenizer.mergeRank().at("2 4"), 2);
    EXPECT_EQ(tokenizer.addedTokens(), (std::map<std::string, std::int64_t>{{"<s>", 10}}));
    EXPECT_EQ(tokenizer.splitPattern(), NeuTtsBpeTokenizer::builtInPattern);
    EXPECT_EQ(tokenizer.encode("ab"), (Ids{3}));
    // The built-in pattern splits digits one by one, so "2 4" never meets.
    EXPECT_EQ(tokenizer.encode("2024"), (Ids{4, 5, 4}));
    EXPECT_TRUE(tokenizer.encode("").empty());
    // A non-object in "added_tokens" empties the table.
    EXPECT_TRUE(NeuTtsBpeTokenizer::fromJson(R"({"model": {"vocab": {}, "merges": []},
        "added_tokens": [{"content": "<s>", "id": 9}, 3]})")
                    .addedTokens()
                    .empty());

    using Error = NeuTtsBpeTokenizer::TokenizerError;
    EXPECT_EQ(failureOf<Error>([] { NeuTtsBpeTokenizer::fromJson("[]"); }),
              "Malformed tokenizer.json: root is not an object");
    // Both keys are absent here and vocab is the one named, so vocab is checked before merges.
    EXPECT_EQ(failureOf<Error>([] { NeuTtsBpeTokenizer::fromJson(R"({"model": {}})"); }),
              "Malformed tokenizer.json: missing model.vocab");
    EXPECT_EQ(failureOf<Error>([] { NeuTtsBpeTokenizer::fromJson(R"({"model": {"vocab": {}, "merges": {}}})"); }),
              "Malformed tokenizer.json: missing model.merges");
}

TEST(NeuTtsBpeTokenizer, TakesTheSplitPatternFromThePreTokenizer) {
    // The argument is pasted in as raw JSON, so a caller passes a whole object and doubles its
    // backslashes: \\d+ in the document is read as \d+.
    const auto withPre = [](const std::string& pre) {
        return NeuTtsBpeTokenizer::fromJson(R"({"model": {"vocab": {}, "merges": []}, "pre_tokenizer": )" + pre + "}")
            .splitPattern();
    };
    EXPECT_EQ(withPre(R"({"type": "Split", "pattern": {"Regex": "\\d+"}})"), "\\d+");
    // In a Sequence the first Split with a Regex wins: ByteLevel is passed over, x+ is taken and y
    // is ignored.
    EXPECT_EQ(withPre(R"({"type": "Sequence", "pretokenizers": [{"type": "ByteLevel"},
        {"type": "Split", "pattern": {"Regex": "x+"}}, {"type": "Split", "pattern": {"Regex": "y"}}]})"),
              "x+");
    EXPECT_EQ(withPre(R"({"type": "Split", "pattern": {"String": " "}})"), NeuTtsBpeTokenizer::builtInPattern);
    EXPECT_ANY_THROW(withPre(R"({"type": "Split", "pattern": {"Regex": "("}})")); // the regex error
}

TEST(NeuTtsPrompt, LaysOutTranscriptsEmotionAndReferenceCodes) {
    const auto tokenizer = NeuTtsBpeTokenizer::fromJson(fixtures::tokenizerJson());
    const NeuTtsPrompt::SpeakerReference reference{.codes = {0, 7}, .text = "hi"};
    const auto start = NeuTtsPrompt::special(tokenizer, "<|TEXT_PROMPT_START|>");
    const auto end = NeuTtsPrompt::special(tokenizer, "<|TEXT_PROMPT_END|>");
    const auto generation = NeuTtsPrompt::special(tokenizer, "<|SPEECH_GENERATION_START|>");
    const auto speech0 = NeuTtsPrompt::special(tokenizer, "<|speech_0|>");

    // With empty text the transcript is the reference text plus a joining space, so its ids come
    // from "hi ". The codes 0 and 7 follow as offsets from speech_0, and neutral adds no emotion
    // tag.
    Ids neutral{start};
    for (const auto id : tokenizer.encode("hi "))
        neutral.push_back(id);
    neutral.insert(neutral.end(), {end, generation, speech0, speech0 + 7});
    EXPECT_EQ(NeuTtsPrompt::buildIds(tokenizer, "", reference, "neutral"), neutral);

    // An emotion tag sits between the transcript and the end marker, and the transcript is then
    // encoded as "hi" without the trailing space.
    Ids sad{start};
    for (const auto id : tokenizer.encode("hi"))
        sad.push_back(id);
    sad.insert(sad.end(), {NeuTtsPrompt::special(tokenizer, "<|SAD|>"), end, generation, speech0, speech0 + 7});
    EXPECT_EQ(NeuTtsPrompt::buildIds(tokenizer, "", reference, "sad"), sad);

    // Curly quotes and full-width letters fold to their plain forms.
    EXPECT_EQ(NeuTtsPrompt::buildIds(tokenizer, "\u2018hi\u2019 \uFF48i", reference, "happy"),
              NeuTtsPrompt::buildIds(tokenizer, "'hi' hi", reference, "happy"));
    EXPECT_EQ(failureOf<NeuTtsPrompt::PromptError>([&] { NeuTtsPrompt::buildIds(tokenizer, "", reference, "Happy"); }),
              "Unknown emotion 'Happy'. Available: angry, disgusted, fearful, happy, neutral, sad, surprised");
    EXPECT_STREQ(NeuTtsPrompt::PromptError::unknownSpeaker("bob").what(),
                 "Unknown speaker 'bob'. Available: emily, paul, sophie, steven");

    // Exactly 768 ids fit; one more does not.
    NeuTtsPrompt::SpeakerReference full{.codes = std::vector<std::int64_t>(768 - neutral.size() + 2, 1), .text = "hi"};
    // The neutral prompt already counts two speech codes, so its fixed part is neutral.size() - 2
    // ids, and the codes fill what is left of 768. A fixed part of 6 ids, for instance, would
    // leave room for 762 codes.
    EXPECT_EQ(NeuTtsPrompt::buildIds(tokenizer, "", full, "neutral").size(), 768u);
    full.codes.push_back(1);
    EXPECT_EQ(failureOf<NeuTtsPrompt::PromptError>([&] { NeuTtsPrompt::buildIds(tokenizer, "", full, "neutral"); }),
              "Prompt is 769 tokens; prefill window is 768. Use shorter text.");
}

TEST(NeuTtsPrompt, SpeechCodesComeBackFromTheirTokens) {
    const auto tokenizer = NeuTtsBpeTokenizer::fromJson(fixtures::tokenizerJson());
    const auto s0 = NeuTtsPrompt::special(tokenizer, "<|speech_0|>");
    // A code is an id relative to speech_0, from 0 to 65535. The ids just below and just above
    // that range are dropped without an error.
    EXPECT_EQ(NeuTtsPrompt::extractCodes(tokenizer, {s0 - 1, s0, s0 + 65535, s0 + 65536}), (Ids{0, 65535}));
    // A token in both tables takes its added id.
    EXPECT_EQ(NeuTtsPrompt::special(tokenizer, "<|TEXT_PROMPT_END|>"), 3);

    const auto bare =
        NeuTtsBpeTokenizer::fromJson(R"({"model": {"vocab": {"<|TEXT_PROMPT_START|>": 1}, "merges": []}})");
    const std::string missing = "Special token <|speech_0|> missing from tokenizer vocabulary";
    EXPECT_EQ(failureOf<NeuTtsPrompt::PromptError>([&] { NeuTtsPrompt::extractCodes(bare, {1}); }), missing);
    // The end and generation markers are absent from this vocabulary too, yet speech_0 is the one
    // reported, so it is looked up ahead of them, even with no codes to place.
    EXPECT_EQ(failureOf<NeuTtsPrompt::PromptError>(
                  [&] { NeuTtsPrompt::buildIds(bare, "x", {.codes = {}, .text = ""}, "neutral"); }),
              missing);

    // Speaker files: both keys, codes inside the codebook.
    const auto reference = NeuTtsPrompt::SpeakerReference::fromJson(R"({"text": "yo", "codes": [1, 65535], "x": 0})");
    EXPECT_EQ(reference.codes, (Ids{1, 65535}));
    EXPECT_EQ(NeuTtsPrompt::SpeakerReference::fromJson(reference.toJson()).text, "yo");
    for (const char* bad :
         {R"({"codes": [1]})", R"({"text": "a", "codes": [65536]})", R"({"text": "a", "codes": [-1]})",
          R"({"text": 3, "codes": []})", R"({"text": "a", "codes": [1.5]})"}) {
        // The inputs fail in turn for a missing text, a code one past the top, a negative code, a
        // text that is a number and a fractional code.
        EXPECT_ANY_THROW(NeuTtsPrompt::SpeakerReference::fromJson(bad)) << bad;
    }
    EXPECT_EQ(NeuTtsConstants::layerElements, 1048576);
}
