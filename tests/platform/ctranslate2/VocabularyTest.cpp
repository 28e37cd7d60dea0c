/*
 * Pins down how a model folder's vocabulary and configuration are read. Vocabulary cases parse
 * JSON or plain-text token lists and then look tokens up in both directions, with the unknown
 * token guaranteed an id. Reading from a folder adds the choice between the two file kinds.
 * Configuration cases cover defaults, overriding keys and values that must raise a ModelError.
 */
#include "platform/ctranslate2/Vocabulary.hpp"

#include "platform/core/Files.hpp"
#include "platform/ctranslate2/ModelConfig.hpp"
#include "platform/ctranslate2/ModelError.hpp"
#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>

namespace {

using namespace platform::ctranslate2;
using Tokens = std::vector<std::string>;

TEST(Vocabulary, TokenListsReadAsTheConverterWroteThem) {
    struct Case {
        const char* name;
        bool json;
        std::string_view text;
        Tokens tokens;
    };
    // The surrogate pair d83d, de00 joins into the single character U+1F600. In text files a blank
    // line is a token, but the final line break adds none. The last case has one line without a
    // CR, so the CRs stay; its first token is then "<unk>" plus a CR, which is not the unknown
    // token, and a real one is appended as the fourth.
    const Case cases[] = {
        {"escapes and a surrogate pair",
         true,
         R"(["<unk>", "\u2581a", "\ud83d\ude00", "caf\u00e9", "\"q\""])",
         {"<unk>", "\u2581a", "\U0001F600", "caf\u00e9", "\"q\""}},
        {"the unknown token appended", true, R"(["<s>", "a"])", {"<s>", "a", "<unk>"}},
        {"lines, the last one ended", false, "<unk>\na\n\nb\n", {"<unk>", "a", "", "b"}},
        {"a CR ending every line is dropped", false, "<unk>\r\na\r\nb\r\n", {"<unk>", "a", "b"}},
        {"a CR on some lines stays", false, "<unk>\r\na\nb\r\n", {"<unk>\r", "a", "b\r", "<unk>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto vocabulary =
            c.json ? Vocabulary::parseJson(c.text, "<unk>", "v.json") : Vocabulary::parseText(c.text, "<unk>");
        EXPECT_EQ(vocabulary.tokens(), c.tokens);
        // The unknown id must lead back to its token whether the list contained it or the parser
        // appended it.
        EXPECT_EQ(vocabulary.token(vocabulary.unkId()), "<unk>");
    }
}

TEST(Vocabulary, IdsKeepTheFirstOfARepeatedTokenAndUnknownsMapToUnk) {
    const auto vocabulary = Vocabulary::parseJson(R"(["a", "<unk>", "b", "a"])", "<unk>", "v.json");
    // The repeated "a" still takes up id 3, since dropping it would shift later ids away from the
    // model's rows. Looking up "a" gives 0, yet id 3 still reads as "a".
    EXPECT_EQ(vocabulary.size(), 4u);
    EXPECT_EQ(vocabulary.toId("a"), 0u);
    EXPECT_EQ(vocabulary.token(3), "a");
    EXPECT_EQ(vocabulary.toId("b"), 2u);
    EXPECT_EQ(vocabulary.toId("never seen"), 1u);
    // toId falls back to the unknown id, whereas find reports that the token is absent.
    EXPECT_FALSE(vocabulary.find("never seen"));

    // The JSON file wins over the text file; without either the JSON file is named.
    testsupport::TempDir dir;
    platform::files::writeAtomically(dir / "shared_vocabulary.txt", std::string_view("x\ny\n"));
    // At this point the folder holds just the text file. The JSON file is written next to it
    // afterwards, so the second read has a real choice to make.
    EXPECT_EQ(Vocabulary::read(dir.path(), "shared_vocabulary", "<unk>").tokens(), (Tokens{"x", "y", "<unk>"}));
    platform::files::writeAtomically(dir / "shared_vocabulary.json", std::string_view(R"(["j"])"));
    EXPECT_EQ(Vocabulary::read(dir.path(), "shared_vocabulary", "<unk>").tokens(), (Tokens{"j", "<unk>"}));
    EXPECT_THROW(Vocabulary::read(dir.path(), "other", "<unk>"), ModelError);
    EXPECT_THROW(Vocabulary::parseJson(R"(["a", 3])", "<unk>", "v.json"), ModelError);
}

TEST(ModelConfig, KeysOverrideTheDefaultsAndWrongTypesAreRefused) {
    const auto defaults = ModelConfig::parse("{}", "config.json");
    EXPECT_FALSE(defaults.addSourceBos);
    EXPECT_EQ(defaults.eosToken, "</s>");
    EXPECT_EQ(defaults.decoderStartToken, "<s>");
    EXPECT_FALSE(defaults.layerNormEpsilon);

    const auto m2m = ModelConfig::parse(R"({"add_source_bos": false, "add_source_eos": true, "bos_token": "<s>",
        "decoder_start_token": "</s>", "eos_token": "</s>", "layer_norm_epsilon": 1e-6, "unk_token": "<u>",
        "quantization_type": 0})",
                                        "config.json");
    EXPECT_TRUE(m2m.addSourceEos);
    EXPECT_EQ(m2m.decoderStartToken, "</s>");
    EXPECT_EQ(m2m.unkToken, "<u>");
    EXPECT_FLOAT_EQ(*m2m.layerNormEpsilon, 1e-6f);
    // An explicit null differs from a missing key: the missing key gave "<s>" above, while null
    // leaves no start token at all.
    EXPECT_FALSE(ModelConfig::parse(R"({"decoder_start_token": null})", "c").decoderStartToken);

    // Besides wrong types, an epsilon of 0 is refused, and so is 1e400, which is beyond the range
    // of a double. The first text is valid JSON but not an object.
    for (const char* bad :
         {"[]", R"({"eos_token": 2})", R"({"add_source_bos": "yes"})", R"({"layer_norm_epsilon": "small"})",
          R"({"layer_norm_epsilon": 0})", R"({"layer_norm_epsilon": 1e400})", R"({"decoder_start_token": 1})"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(ModelConfig::parse(bad, "config.json"), ModelError);
    }
}

} // namespace
