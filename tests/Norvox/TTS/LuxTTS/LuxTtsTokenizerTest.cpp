/*
 * Checks how a tokens.txt text becomes a table from symbol to id, and how phonemes are then turned
 * into ids. Most tests parse a small table from a string; one goes through real files to cover the
 * errors of reading. Symbols without an id are left out of the result and named in one warning for
 * the whole call, which is read back through a log capture.
 */
#include "Norvox/TTS/LuxTTS/LuxTtsTokenizer.hpp"
#include "Norvox/TTS/LuxTTS/LuxTtsError.hpp"
#include "platform/core/Files.hpp"
#include "tests/support/Failures.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

using norvox::LuxTtsError;
using norvox::LuxTtsTokenizer;
using testsupport::failureOf;

TEST(LuxTtsTokenizer, EncodesOneIdPerScalar) {
    const auto tokenizer = LuxTtsTokenizer::parse("_\t0\na\t1\n");
    EXPECT_EQ(tokenizer.padId(), 0);
    EXPECT_EQ(tokenizer.vocabSize(), 2U);
    EXPECT_EQ(tokenizer.tokenIds(std::string_view("aa_")), (std::vector<std::int64_t>{1, 1, 0}));
    EXPECT_TRUE(tokenizer.tokenIds(std::string_view("")).empty());

    // The line "\t3" has nothing before its tab and defines the empty string as a token with id 3.
    // That is why the list lookup below returns 3 for "" while the unknown "zz" is dropped.
    const auto phonemes = LuxTtsTokenizer::parse("_\t0\nˈ\t7\ne\t2\n\u0301\t9\nab\t5\n\t3\n \t4\n");
    // Stress marks and combining marks are tokens of their own; a multi-scalar token is reached by name only.
    EXPECT_EQ(phonemes.tokenIds(std::string_view("ˈe\u0301 ")), (std::vector<std::int64_t>{7, 2, 9, 4}));
    EXPECT_EQ(phonemes.tokenIds(std::vector<std::string>{"ab", "zz", "", "_"}), (std::vector<std::int64_t>{5, 3, 0}));
}

TEST(LuxTtsTokenizer, AcceptsBlankLinesAndSignedIdsAndRejectsMalformedFiles) {
    // The blank lines add nothing, leaving "_", "b", "c" and "d". A sign is accepted, and "b" and
    // "d" share the id 2.
    EXPECT_EQ(LuxTtsTokenizer::parse("\n_\t0\n\n\nb\t+2\nc\t-3\nd\t2\n").vocabSize(), 4U);
    // With CRLF endings the text is not split at all, so the first message quotes the whole of it.
    // Other rows cover a second tab, a space before the number, no number, two signs and a number
    // too large for 64 bits.
    const std::vector<std::pair<std::string, std::string>> failures{
        {"_\t0\r\na\t1\r\n", "malformed tokens.txt line: _\t0\r\na\t1\r\n"},
        {"_\t0\na\t1\t2\n", "malformed tokens.txt line: a\t1\t2"},
        {"_\t0\na\t 1\n", "malformed tokens.txt line: a\t 1"},
        {"_\t0\na 1\n", "malformed tokens.txt line: a 1"},
        {"_\t0\na\t\n", "malformed tokens.txt line: a\t"},
        {"_\t0\na\t+-1\n", "malformed tokens.txt line: a\t+-1"},
        {"_\t0\na\t99999999999999999999\n", "malformed tokens.txt line: a\t99999999999999999999"},
        {"_\t0\na\t1\na\t1\n", "duplicate token: a"},
        {"a\t1\n", "tokens.txt has no pad token '_'"},
        {"", "tokens.txt has no pad token '_'"},
    };
    for (const auto& [text, message] : failures) {
        // The lambda captures this plain reference because not all compilers let a lambda capture
        // a structured binding.
        const auto& source = text;
        const auto error = testsupport::thrown<LuxTtsError>([&] { LuxTtsTokenizer::parse(source); });
        ASSERT_TRUE(error) << text;
        EXPECT_EQ(error->what(), "LuxTTS tokenizer failure: " + message);
        EXPECT_EQ(error->errorCase(), LuxTtsError::Case::tokenizerFailed);
    }
    EXPECT_EQ(LuxTtsTokenizer::parse("_\t0\na\t1\nb\t1\n").vocabSize(), 3U) << "ids may repeat";
}

TEST(LuxTtsTokenizer, LoadsFromFileAndReportsUnreadableOnes) {
    testsupport::TempHome home;
    const auto path = home.path() / "tokens.txt";
    auto& files = platform::files::FileSystem::standard();
    // Nothing has been written at the path yet, so this is the missing file. The text after the
    // last colon is left unchecked.
    EXPECT_TRUE(failureOf([&] {
                    LuxTtsTokenizer(files, path);
                }).starts_with("LuxTTS tokenizer failure: cannot read " + path.string() + ": "));
    // The byte 0xFF cannot occur in UTF-8. The file can be opened but not decoded, and that is
    // reported with the same "cannot read" prefix.
    platform::files::writeAtomically(path, std::string_view("_\t0\n\xff\t1\n"));
    EXPECT_TRUE(failureOf([&] {
                    LuxTtsTokenizer(files, path);
                }).starts_with("LuxTTS tokenizer failure: cannot read " + path.string() + ": "));
    // The last line has no line break and must still be read.
    platform::files::writeAtomically(path, std::string_view("_\t0\nk\t1"));
    EXPECT_EQ(LuxTtsTokenizer(files, path).tokenToId().at("k"), 1);
}

TEST(LuxTtsTokenizer, WarnsOnceListingEachUnknownSymbolSorted) {
    const auto tokenizer = LuxTtsTokenizer::parse("_\t0\na\t1\n");
    testsupport::LogCapture log;
    // The two "a" symbols keep their ids. "z" occurs three times and "q" twice, yet the warning
    // names each once, sorted, and not in the order met.
    EXPECT_EQ(tokenizer.tokenIds(std::string_view("zaqzqaz")), (std::vector<std::int64_t>{1, 1}));
    const auto warnings = log.messagesContaining("Skipped OOV phoneme tokens");
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings.front(), "Skipped OOV phoneme tokens: q z");
    // The earlier warning would otherwise still be in the capture and fail the last check.
    log.clear();
    tokenizer.tokenIds(std::string_view("aa"));
    EXPECT_FALSE(log.contains("Skipped"));
}
