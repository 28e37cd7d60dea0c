/*
 * Checks the path from a tokenizer.json to token ids at two levels. BpeTokenizer parses the text,
 * refuses malformed fields and encodes by applying merges in rank order. CtcTokenizer finds the
 * file in a model folder, wraps those failures in its own error type and offers encodings with and
 * without a leading word marker. Ids of the shared tiny tokenizer are looked up with pieceId, so
 * the expectations follow that fixture; the merge and error tests write small JSON models of their
 * own.
 */
#include "Norvox/Vocabulary/BpeTokenizer.hpp"
#include "Norvox/Vocabulary/CtcTokenizer.hpp"
#include "platform/core/Files.hpp"
#include "platform/core/Json.hpp"
#include "platform/core/PlatformError.hpp"
#include "tests/support/CtcTokenizerFiles.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

namespace norvox {
namespace {

using testsupport::ctc::pieceId;
using Ids = std::vector<int>;

// U+2581 in its three UTF-8 bytes. It takes the place of each space in the text being encoded.
const std::string marker = "\xE2\x96\x81";

BpeTokenizer tiny() { return BpeTokenizer::parse(testsupport::ctc::tokenizerJson()); }

// A tokenizer.json with `model` as its model object.
std::string withModel(const platform::Json& model) { return platform::Json{{"model", model}}.dump(); }

TEST(BpeTokenizer, MergesByRankOverTheWholeText) {
    const auto tokenizer = tiny();
    const int a = pieceId("a"), n = pieceId("n"), y = pieceId("y"), s = pieceId("s");
    struct Case {
        std::string text;
        // Whether a marker is put in front of the text before merging, which is why an empty text
        // still yields one id when this is true.
        bool prefix;
        Ids ids;
    };
    for (const auto& c : std::vector<Case>{
             {"sun", true, {pieceId(marker + "sun")}},
             {"sunny", true, {pieceId(marker + "sun"), n, y}},
             {"sun", false, {pieceId("su"), n}},                                        // "s u" outranks "u n"
             {"SUN", true, {pieceId(marker + "sun")}},                                  // lower-cased first
             {"\xEF\xBD\x93\xEF\xBD\x95\xEF\xBD\x8E", true, {pieceId(marker + "sun")}}, // full-width letters
             {"a  a", false, {a, pieceId(marker), pieceId(marker), a}},                 // two spaces, two markers
             {"a\ta", false, {a, pieceId("<unk>"), a}},                                 // a tab stays a symbol
             {"a s", false, {a, pieceId(marker + "s")}},                                // merges join across the marker
             {"", false, {}},
             {"", true, {pieceId(marker)}},
             {"s", true, {pieceId(marker + "s")}},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tokenizer.encode(c.text, true, c.prefix), c.ids);
    }
    EXPECT_EQ(tokenizer.encode("s", false, false), (Ids{s}));
}

TEST(BpeTokenizer, ReadsMergesAddedTokensAndCanonicalEquivalents) {
    // "x" has no right part and is dropped, so "b c" keeps rank 1 after "a b"; "c  d" keeps
    // its second space in the right text and can never apply.
    const auto tokenizer = BpeTokenizer::parse(platform::Json{
        {"model",
         {{"type", "BPE"},
          {"vocab", {{"a", 1}, {"b", 2}, {"c", 3}, {"ab", 4}, {"bc", 5}, {"\xC3\xA9", 6}, {"<unk>", 9}}},
          {"merges", {"a b", "x", "b ", "  b c", "c  d"}}}},
        {"added_tokens", {{{"content", "ab"}, {"id", 40}}, {{"content", "bc"}}, {{"content", "ab"}, {"id", 41}}}}}
                                                   .dump());
    // Five entries leave three, as "x" and "b " have no right part. Leading spaces are skipped and
    // the split falls on the next space, so "  b c" gives b and c, while "c  d" keeps " d" on the
    // right.
    ASSERT_EQ(tokenizer.merges().size(), 3u);
    EXPECT_EQ(tokenizer.merges()[1], (std::pair<std::string, std::string>{"b", "c"}));
    EXPECT_EQ(tokenizer.merges()[2].second, " d");
    // Rank 0 joins a and b before b and c can join, which leaves c over with id 3.
    EXPECT_EQ(tokenizer.encode("abc", false, false), (Ids{41, 3})); // the later added id wins over vocab 4
    // The added token "bc" carries no id and is ignored, so the vocab's 5 stands.
    EXPECT_EQ(tokenizer.encode("bc", false, false), (Ids{5}));
    EXPECT_EQ(tokenizer.encode("e\xCC\x81", false, false), (Ids{6})); // é written as e + combining acute
    EXPECT_EQ(tokenizer.encode("q", false, true), (Ids{9, 9}));       // no marker entry, no q: <unk>
    const auto bare =
        BpeTokenizer::parse(withModel({{"type", "BPE"}, {"vocab", {{"a", 1}}}, {"merges", platform::Json::array()}}));
    EXPECT_TRUE(bare.addedTokens().empty());
    EXPECT_EQ(bare.encode("z", false, false), (Ids{0})); // no "<unk>" anywhere
}

TEST(BpeTokenizer, RefusesMalformedFilesFieldByField) {
    const platform::Json good = {{"type", "BPE"}, {"vocab", {{"a", 1}}}, {"merges", {"a b"}}};
    // Copies the valid model and changes one field, so a row's message can be traced to that
    // field. A discarded value means "remove the key", since a null would still leave the key
    // present.
    auto with = [&](const char* key, platform::Json value) {
        auto model = good;
        if (value.is_discarded()) {
            model.erase(key);
        } else {
            model[key] = std::move(value);
        }
        return withModel(model);
    };
    struct Case {
        std::string json;
        std::string message;
    };
    // Vocab ids must be whole numbers that fit an int: 1.5 has a fraction, and 4294967296 is 2^32,
    // just past what 32 bits can hold. A model that is a list is reported like a missing one.
    for (const auto& c : std::vector<Case>{
             {"[1, 2]", "Invalid JSON: Root is not a dictionary"},
             {"{}", "Missing required field: model"},
             {R"({"model": []})", "Missing required field: model"},
             {with("type", platform::Json(platform::Json::value_t::discarded)), "Missing required field: model.type"},
             {with("type", 3), "Missing required field: model.type"},
             {with("type", "WordPiece"), "Unsupported tokenizer type: WordPiece. Only 'BPE' is supported."},
             {with("vocab", {{"a", 1.5}}), "Missing required field: model.vocab"},
             {with("vocab", {{"a", 4294967296LL}}), "Missing required field: model.vocab"},
             {with("merges", {{"a", "b"}}), "Missing required field: model.merges"},
             {with("merges", "a b"), "Missing required field: model.merges"},
         }) {
        SCOPED_TRACE(c.json);
        try {
            BpeTokenizer::parse(c.json);
            ADD_FAILURE() << "parsed";
        } catch (const BpeTokenizerError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
    // Text that is not valid JSON fails with the platform's error and not with BpeTokenizerError,
    // so a caller of parse has two types to expect.
    EXPECT_THROW(BpeTokenizer::parse("{\"model\": "), platform::PlatformError);
}

TEST(CtcTokenizer, LoadsFromTheModelFolderAndWrapsItsFailures) {
    testsupport::TempDir folder;
    try {
        CtcTokenizer::load(folder.path(), platform::files::FileSystem::standard());
        FAIL();
    } catch (const CtcTokenizerError& error) {
        EXPECT_EQ(error.errorCase(), CtcTokenizerError::Case::tokenizerNotFound);
        EXPECT_EQ(std::string(error.what()), "tokenizer.json not found at " + folder.path().string());
    }
    // The file now exists but its type is refused, which moves the error case from
    // tokenizerNotFound to initializationFailed, with the inner message kept at the end.
    platform::files::writeAtomically(
        folder / "tokenizer.json",
        withModel({{"type", "WordPiece"}, {"vocab", platform::Json::object()}, {"merges", platform::Json::array()}}));
    try {
        CtcTokenizer::load(folder.path(), platform::files::FileSystem::standard());
        FAIL();
    } catch (const CtcTokenizerError& error) {
        EXPECT_EQ(error.errorCase(), CtcTokenizerError::Case::initializationFailed);
        EXPECT_EQ(std::string(error.what()), "Failed to initialize HuggingFace tokenizer: Unsupported tokenizer type: "
                                             "WordPiece. Only 'BPE' is supported.");
    }
    testsupport::ctc::writeTokenizerJson(folder.path());
    const auto tokenizer = CtcTokenizer::load(folder.path(), platform::files::FileSystem::standard());
    // The first variant has the leading marker, the second does not. For " s" the space becomes a
    // marker too, so the first variant starts with two: one stays alone and the other joins the s.
    EXPECT_EQ(tokenizer->encodeVariants("sun"),
              (std::vector<Ids>{{pieceId(marker + "sun")}, {pieceId("su"), pieceId("n")}}));
    EXPECT_EQ(tokenizer->encodeVariants(" s"),
              (std::vector<Ids>{{pieceId(marker), pieceId(marker + "s")}, {pieceId(marker + "s")}}));
    EXPECT_EQ(tokenizer->encodeVariants(marker),
              (std::vector<Ids>{{pieceId(marker), pieceId(marker)}, {pieceId(marker)}}));
}

TEST(CtcTokenizer, DefaultFolderIsTheSmallPairsWhateverIsInUse) {
    // Has to come before the directory lookup, so that the default folder resolves inside the
    // temporary home and the tokenizer written below lands there.
    testsupport::TempHome home;
    EXPECT_EQ(CtcTokenizer::getCtcModelDirectory(), home.dataHome() / "Norvox/Models/parakeet-ctc-110m-coreml");
    testsupport::ctc::writeTokenizerJson(CtcTokenizer::getCtcModelDirectory());
    EXPECT_EQ(CtcTokenizer::load(platform::files::FileSystem::standard())->encode("a"),
              (Ids{pieceId(marker), pieceId("a")}));
}

} // namespace
} // namespace norvox
