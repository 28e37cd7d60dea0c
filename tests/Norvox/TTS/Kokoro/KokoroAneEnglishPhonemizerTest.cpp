#include "Norvox/TTS/Kokoro/KokoroAneEnglishPhonemizer.hpp"
#include "Norvox/TTS/Frontend/Common/KokoroAneError.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/LogCapture.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using norvox::KokoroAneEnglishPhonemizer;
using testsupport::failureOf;

namespace {

using Tokens = std::vector<std::string>;

KokoroAneEnglishPhonemizer phonemizer(KokoroAneEnglishPhonemizer::CustomLexicon custom = {}) {
    KokoroAneEnglishPhonemizer::Table lower{{"hello", {"h", "ə", "l", "o"}},
                                            {"world", {"w", "ɜ", "l", "d"}},
                                            {"cat", {"k", "a", "t"}},
                                            {"bus", {"b", "ʌ", "s"}},
                                            {"sofa", {"s", "o", "f", "ə", "ː"}},
                                            {"ai", {"a", "i"}},
                                            {"us", {"ʌ", "s"}},
                                            {"nasa", {"n", "a", "s", "a"}},
                                            {"don't", {"d", "o", "n", "t"}},
                                            {"'tis", {"t", "ɪ", "z"}},
                                            {"well-known", {"w", "e", "l", "n", "o", "n"}},
                                            {"well", {"w", "e", "l"}},
                                            {"known", {"n", "o", "n"}},
                                            {"hush", {}}};
    KokoroAneEnglishPhonemizer::Table caseSensitive{{"A", {"e"}},      {"I", {"a", "i"}}, {"S", {"e", "s"}},
                                                    {"U", {"j", "u"}}, {"N", {"e", "n"}}, {"T", {"t", "i"}},
                                                    {"O", {"o"}}};
    return KokoroAneEnglishPhonemizer(std::move(lower), std::move(caseSensitive), std::move(custom), {",", ".", "!"});
}

// Answers "zork" and nothing else; records what it was asked.
struct RecordingFallback {
    std::vector<std::string> asked;
    KokoroAneEnglishPhonemizer::Fallback function() {
        return [this](const std::string& word, const platform::CancellationToken&) -> std::optional<Tokens> {
            asked.push_back(word);
            if (word == "zork") return Tokens{"z", "ɔ", "k"};
            return std::nullopt;
        };
    }
};

} // namespace

TEST(KokoroAneEnglishPhonemizer, ResolvesWordsPunctuationAndApostrophesAsTabled) {
    struct Row {
        std::string text;
        std::string phonemes;
    };
    const std::vector<Row> rows = {
        {"hello, world.", "həlo, wɜld."}, // marks glued to the word before them
        {", hello", ", həlo"},            // a leading allowed mark is its own part
        {"hello; world", "həlo wɜld"},    // a mark outside the set leaves no trace
        {"don't 'tis", "dont tɪz"},       // inner and known leading apostrophes stay in the word
        {"don\u2019t don\u2018t don\u02BCt", "dont dont dont"},
        {"'hello", "həlo"},                          // an apostrophe before another word is a token of its own
        {"NASA NATO", "nasa en e ti o"},             // spelt only after the lexicon misses
        {"AI US", "e ai ju es"},                     // always spelt, although "ai" and "us" are in the lexicon
        {"cat's bus's sofa's", "kats bʌsᵻz sofəːz"}, // t, s and a length mark choose the ending
        {"well-known's", "welnonz"},                 // the whole hyphenated stem first
        {"well-cat's", "wel kats"},                  // else the pieces, the last a possessive of its own
        {"zork hush", "zɔk"},                        // the fallback for a miss; an empty entry resolves to nothing
    };
    const auto kokoro = phonemizer();
    RecordingFallback fallback;
    for (const auto& row : rows)
        EXPECT_EQ(kokoro.phonemize(row.text, fallback.function()), row.phonemes) << row.text;
    EXPECT_EQ(fallback.asked, (std::vector<std::string>{"zork", "hush"}));

    EXPECT_EQ(KokoroAneEnglishPhonemizer::splitWords("'hello don't 'Tis it' x-y 3.5"),
              (std::vector<std::string>{"'", "hello", "don't", "'Tis", "it", "'", "x-y", "3", ".", "5"}));
    EXPECT_EQ(KokoroAneEnglishPhonemizer::normalizeKey("Well-Known's 3rd!"), "wellknown's3rd");
}

TEST(KokoroAneEnglishPhonemizer, OverridesComeFirstAndFailuresEndTheCall) {
    const auto custom = phonemizer({{"hello", "HI"}, {"world", "W"}});
    EXPECT_EQ(custom.phonemize("hello World", RecordingFallback().function()), "HI W");

    const KokoroAneEnglishPhonemizer empty({}, {}, {}, {"."});
    const auto silent = [](const std::string&, const platform::CancellationToken&) -> std::optional<Tokens> {
        return std::nullopt;
    };
    EXPECT_EQ(failureOf<norvox::KokoroAneError>([&] { (void)empty.phonemize(" xyz ", silent); }),
              "KokoroAne input processing failed: produced no phonemes for input 'xyz'");
    EXPECT_EQ(failureOf<norvox::KokoroAneError>([&] { (void)empty.phonemize(" \n ", silent); }),
              "KokoroAne input processing failed: (empty input)");

    testsupport::LogCapture log;
    const auto failing = [](const std::string&, const platform::CancellationToken&) -> std::optional<Tokens> {
        throw std::runtime_error("model broke");
    };
    EXPECT_EQ(failureOf<std::runtime_error>([&] { (void)phonemizer().phonemize("hello zork", failing); }),
              "model broke");
    EXPECT_TRUE(log.contains("G2P failed on word 'zork': model broke"));
    // Letter names without per-letter entries fall through to the lexicon, with a warning.
    EXPECT_EQ(empty.phonemize("AI",
                              [](const std::string&, const platform::CancellationToken&) {
                                  return std::optional<Tokens>(Tokens{"a", "i"});
                              }),
              "ai");
    EXPECT_TRUE(log.contains("Letter-name override 'AI' unspellable (missing per-letter lexicon entries); "
                             "falling back to the bundled pronunciation"));
}

TEST(KokoroAneEnglishPhonemizer, ReadsOffAFewPossessiveEndingsAndLeavesLongerChainsToTheFallback) {
    const auto kokoro = phonemizer();
    RecordingFallback fallback;
    const auto endings = [](std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i)
            text += "'s";
        return text;
    };
    EXPECT_EQ(kokoro.phonemize("cat" + endings(2), fallback.function()), "katsᵻz");
    EXPECT_EQ(kokoro.phonemize("well-cat" + endings(4), fallback.function()), "wel katsᵻzᵻzᵻz");
    EXPECT_TRUE(fallback.asked.empty());
    // A fifth ending is more than a word carries: the whole word is the fallback's. A chain of
    // 20,000 (40 KB) is asked for as quickly, without reading off every ending.
    EXPECT_EQ(kokoro.phonemize("zork hello cat" + endings(5), fallback.function()), "zɔk həlo");
    const auto chain = "a" + endings(20'000);
    EXPECT_EQ(kokoro.phonemize("hello " + chain, fallback.function()), "həlo");
    EXPECT_EQ(fallback.asked, (std::vector<std::string>{"zork", "cat" + endings(5), chain}));
}
