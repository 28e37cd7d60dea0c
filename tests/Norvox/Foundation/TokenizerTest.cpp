/*
 * Checks loading a JSON vocabulary of id to piece and turning ids back into text. The helpers
 * write the JSON to a temporary file and load it from there, so the tests run the real path
 * through the file system. Entries with unusable keys are skipped, while a file that cannot be
 * read or has the wrong shape fails the load with an error.
 */
#include "Norvox/Foundation/Tokenizer.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/PlatformError.hpp"

#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

using norvox::Tokenizer;
using platform::PlatformError;

namespace {

// Mixes usable keys, among them a sign and leading zeros, with ones to be skipped: a letter, the
// empty key, a number too large for 64 bits, a double sign and a leading blank.
const char* vocabularyJson = R"({"0": "<blank>", "1": "\u2581he", "2": "llo", "3": "\u2581\u2581w",
    "-3": "neg", "+4": "plus", "007": "seven", "a": "skip", "": "empty", "5": "line\n", "6": "\u2581",
    "99999999999999999999": "too big", "+-5": "bad", " 8": "bad"})";

Tokenizer load(const testsupport::TempDir& dir, const std::string& json) {
    const auto path = dir / "vocab.json";
    platform::files::writeAtomically(path, json);
    return Tokenizer(path, platform::files::FileSystem::standard());
}

// If the load succeeds, the failure is recorded and a placeholder error is returned, whose domain
// then fails the caller's checks too.
PlatformError loadError(const testsupport::TempDir& dir, const std::string& json) {
    try {
        load(dir, json);
    } catch (const PlatformError& error) {
        return error;
    }
    ADD_FAILURE() << json << " loaded";
    return PlatformError("none", 0);
}

} // namespace

TEST(Tokenizer, ParsesDecimalKeysOnly) {
    testsupport::TempDir dir;
    auto tokenizer = load(dir, vocabularyJson);
    EXPECT_EQ(tokenizer.piece(-3), "neg");
    EXPECT_EQ(tokenizer.piece(4), "plus");
    EXPECT_EQ(tokenizer.piece(7), "seven");
    // piece and rawToken differ in their use here; the raw token keeps the U+2581 mark, spelt out
    // as its three UTF-8 bytes.
    EXPECT_EQ(tokenizer.rawToken(1), "\xE2\x96\x81he");
    EXPECT_FALSE(tokenizer.piece(8));
    EXPECT_FALSE(tokenizer.piece(-5));
    EXPECT_EQ(tokenizer.vocabulary().size(), 9u); // 0 to 7 and -3
}

TEST(Tokenizer, DecodesPiecesIntoText) {
    testsupport::TempDir dir;
    auto tokenizer = load(dir, vocabularyJson);
    struct Case {
        std::vector<std::int64_t> ids;
        const char* text;
    };
    // The mark becomes a blank and the blanks at both ends are trimmed: ids 1, 2, 1 join to a
    // blank, hello, a blank and he, which gives "hello he".
    for (const auto& c : {
             Case{{}, ""}, Case{{42, 43}, ""}, Case{{1, 2}, "hello"}, Case{{1, 2, 1}, "hello he"},
             Case{{2, 3}, "llo  w"},         // two marks: two blanks
             Case{{6, 6, 1, 6}, "he"},       // leading and trailing blanks trimmed
             Case{{1, 5}, "heline\n"},       // a line feed is kept, also at the end
             Case{{0, 99, 1}, "<blank> he"}, // unknown ids vanish; special pieces are ordinary
         }) {
        EXPECT_EQ(tokenizer.decode(c.ids), c.text);
    }
    // Ids may also come as plain int, not only as 64-bit integers.
    const std::vector<int> narrow{1, 2};
    EXPECT_EQ(tokenizer.decode(narrow), "hello");
}

TEST(Tokenizer, BadFilesAreErrors) {
    testsupport::TempDir dir;
    using platform::CocoaErrorCode::fileReadCorruptFile;
    using platform::CocoaErrorCode::propertyListReadCorrupt;
    struct Case {
        const char* json;
        int code;
    };
    // Text that does not parse, a bare number and invalid UTF-8 give the property list code;
    // well-formed JSON of the wrong shape, such as an array or a value that is no string, gives
    // the corrupt file code.
    for (auto [json, code] :
         {Case{"{\"1\": ", propertyListReadCorrupt}, Case{"5", propertyListReadCorrupt},
          Case{"not json", propertyListReadCorrupt}, Case{"[\"a\", \"b\"]", fileReadCorruptFile},
          Case{R"({"1": "a", "2": 3})", fileReadCorruptFile}, Case{"{\"1\": \"\xFF\"}", propertyListReadCorrupt}}) {
        auto error = loadError(dir, json);
        EXPECT_EQ(error.domain(), platform::ErrorDomain::cocoa) << json;
        EXPECT_EQ(error.code(), code) << json;
    }
    try {
        // A missing file keeps the POSIX error of the failed read and is not reported as corrupt.
        Tokenizer missing(dir / "absent.json", platform::files::FileSystem::standard());
        ADD_FAILURE();
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.domain(), platform::ErrorDomain::posix);
        EXPECT_EQ(error.code(), ENOENT);
    }
}
